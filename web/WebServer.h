#pragma once
#include <string>
#include <vector>

#include "web/UploadStore.h"

class CivetServer;
class IWebModule;
struct mg_connection;

// Path of the file the last upload saved; written and read only under the
// floppy resource's upload mutex.
extern std::string lastUploadedFile;

// The embedded HTTP server: static files from the web root, and the handlers of
// its modules.
class WebServer {
public:
    // Listening ports when QV_WEB_PORTS is not set.
    static const char* const kDefaultPorts;
    static const char* const kDocumentRoot;   // absolute, placed under the path root

    WebServer();
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    void addModule(IWebModule* module);   // takes ownership
    void start();
    void stop();
    bool isRunning() const { return running; }
    // First port the server listens on, 0 when not running (tests bind port 0).
    int port() const;

    static void uploadCallback(mg_connection* conn, const char* fileName);
    // Receives a multipart upload into dir (UploadStore) and calls uploadCallback
    // for the file it kept.
    static UploadStore::Result upload(mg_connection* conn, const std::string& dir, long long maxFileBytes);

private:
    CivetServer* server = nullptr;
    std::vector<IWebModule*> modules;
    bool running = false;
};
