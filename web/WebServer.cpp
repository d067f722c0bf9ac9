#include "web/WebServer.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "core/Debug.h"
#include "core/PathRoot.h"
#include "web/IWebModule.h"

std::string lastUploadedFile;

const char* const WebServer::kDefaultPorts = "80";
const char* const WebServer::kDocumentRoot = "/qv/app/webroot/";

namespace {

struct UploadState {
    mg_connection* conn;
    std::string dir;
    int saved;
};

// The client's file name reduced to its last component; empty when nothing
// usable is left, so an upload never lands outside its folder.
std::string uploadBaseName(const char* fileName)
{
    std::string name = fileName ? fileName : "";
    size_t cut = name.find_last_of("/\\");
    if (cut != std::string::npos) {
        name = name.substr(cut + 1);
    }
    if (name == "." || name == "..") {
        return "";
    }
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            return "";
        }
    }
    return name;
}

int onFieldFound(const char* key, const char* fileName, char* path, size_t pathLen, void* userData)
{
    (void)key;
    UploadState* state = static_cast<UploadState*>(userData);
    if (!fileName || !fileName[0]) {
        return MG_FORM_FIELD_STORAGE_SKIP;   // a plain form field
    }
    std::string name = uploadBaseName(fileName);
    if (name.empty()) {
        Debug::out(LOG_ERROR, "WebServer::upload - refused file name: %s", fileName);
        return MG_FORM_FIELD_STORAGE_SKIP;
    }
    std::string target = state->dir + "/" + name;
    // Only a new or a regular file is written: never through a link, into a FIFO or a folder.
    struct stat st;
    if (lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        Debug::out(LOG_ERROR, "WebServer::upload - refused, not a regular file: %s", target.c_str());
        return MG_FORM_FIELD_STORAGE_SKIP;
    }
    if (target.size() + 1 > pathLen) {
        Debug::out(LOG_ERROR, "WebServer::upload - file name too long: %s", name.c_str());
        return MG_FORM_FIELD_STORAGE_SKIP;
    }
    memcpy(path, target.c_str(), target.size() + 1);
    return MG_FORM_FIELD_STORAGE_STORE;
}

int onFieldGet(const char*, const char*, size_t, void*)
{
    return MG_FORM_FIELD_HANDLE_NEXT;
}

int onFieldStored(const char* path, long long fileSize, void* userData)
{
    (void)fileSize;
    UploadState* state = static_cast<UploadState*>(userData);
    state->saved++;
    WebServer::uploadCallback(state->conn, path);
    return MG_FORM_FIELD_HANDLE_NEXT;
}

}   // namespace

WebServer::WebServer() = default;

WebServer::~WebServer()
{
    stop();
    for (IWebModule* module : modules) {
        delete module;
    }
    modules.clear();
}

void WebServer::addModule(IWebModule* module)
{
    Debug::out(LOG_DEBUG, "Webserver adding module...");
    modules.push_back(module);
}

void WebServer::start()
{
    Debug::out(LOG_DEBUG, "Webserver starting...");
    if (running) {
        return;
    }
    const char* ports = getenv("QV_WEB_PORTS");
    std::vector<std::string> options = {
        "document_root", PathRoot::apply(kDocumentRoot),
        "listening_ports", (ports && ports[0]) ? ports : kDefaultPorts,
    };
    // Browsers run a module script only when it comes as JavaScript; the library
    // serves .mjs (the terminal library's module file) as plain text.
    options.push_back("extra_mime_types");
    options.push_back(".mjs=text/javascript");
    // The library's wrapper reports a failed start by throwing; the program goes on without it.
    try {
        server = new CivetServer(options);
    } catch (const CivetException&) {
        server = nullptr;
    }
    if (!server || !server->getContext()) {
        Debug::out(LOG_ERROR, "Webserver could not start.");
        delete server;
        server = nullptr;
        return;
    }
    Debug::out(LOG_DEBUG, "Webserver installing modules...");
    for (IWebModule* module : modules) {
        module->install(server);
    }
    Debug::out(LOG_DEBUG, "Webserver installing modules done.");
    Debug::out(LOG_DEBUG, "Webserver running...");
    running = true;
}

void WebServer::stop()
{
    if (!running) {
        return;
    }
    for (IWebModule* module : modules) {
        module->uninstall(server);
    }
    // close() joins the worker threads: after it no handler runs any more.
    server->close();
    delete server;
    server = nullptr;
    for (IWebModule* module : modules) {
        delete module;
    }
    modules.clear();
    running = false;
    Debug::out(LOG_DEBUG, "Webserver stopped.");
}

int WebServer::port() const
{
    if (!server || !server->getContext()) {
        return 0;
    }
    mg_server_port ports[4];
    memset(ports, 0, sizeof(ports));
    int n = mg_get_server_ports(server->getContext(), 4, ports);
    return n > 0 ? ports[0].port : 0;
}

void WebServer::uploadCallback(mg_connection* conn, const char* fileName)
{
    (void)conn;
    lastUploadedFile = fileName ? fileName : "";
}

int WebServer::upload(mg_connection* conn, const std::string& dir)
{
    UploadState state{conn, dir, 0};
    mg_form_data_handler handler;
    memset(&handler, 0, sizeof(handler));
    handler.field_found = onFieldFound;
    handler.field_get = onFieldGet;
    handler.field_store = onFieldStored;
    handler.user_data = &state;
    mg_handle_form_request(conn, &handler);
    return state.saved;
}
