#pragma once
#include <string>

struct mg_connection;

// Files are served only from inside the web root: a symbolic link in it that
// leads out (to a file or a folder) is answered as if nothing were there.
namespace WebRootGuard {
// The index files the server looks for in a folder, in its option's form.
const char* const kIndexFiles = "index.html,index.htm";

// True when serving localUri (decoded, without dot segments) from documentRoot
// could open something outside documentRoot.
bool leavesRoot(const std::string& documentRoot, const std::string& localUri);

// The server's begin-request callback: answers 404 for such a request, else lets it through (0).
int beginRequest(mg_connection* conn);
}
