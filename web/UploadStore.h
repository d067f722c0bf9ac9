#pragma once
#include <string>

struct mg_connection;

// Files uploaded through the web land in a folder of the program's own (0700,
// owned by the program's user), each first in a fresh temporary file and then
// renamed into place under the client's name reduced to a plain base name. So
// an upload never writes through a link or over a file of the program or of
// someone else, and a refused or broken upload leaves nothing behind.
namespace UploadStore {
const char* const kFolder = "/tmp/qv_uploads";   // absolute, placed under the path root
const char* const kTempPrefix = ".upload-";

struct Result {
    int files = 0;           // files the request carried (saved or not)
    bool tooLarge = false;   // a file was larger than allowed; nothing kept
    bool failed = false;     // the folder, the disk or the request broke; nothing kept
    std::string saved;       // path of the one file kept, empty when none
};

// Makes the folder (or takes an existing one that is a real folder of this user)
// and removes temporary files an interrupted run left behind; false when it cannot be used.
bool prepareFolder(const std::string& dir);

// Receives the files of a multipart upload into dir. Only a request that carried
// exactly one file, no larger than maxFileBytes, keeps it.
Result receive(mg_connection* conn, const std::string& dir, long long maxFileBytes);

// The client's file name reduced to its last component; empty when nothing
// usable is left.
std::string plainBaseName(const char* clientName);
}
