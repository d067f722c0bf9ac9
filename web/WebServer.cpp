#include "web/WebServer.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <cstdlib>
#include <cstring>

#include "core/Debug.h"
#include "core/PathRoot.h"
#include "web/IWebModule.h"
#include "web/UploadStore.h"
#include "web/WebRootGuard.h"

std::string lastUploadedFile;

const char* const WebServer::kDefaultPorts = "80";
const char* const WebServer::kDocumentRoot = "/qv/app/webroot/";

namespace {
const char* const kWorkerThreads = "128";
const char* const kRequestTimeoutMs = "1500";
const char* const kKeepAliveTimeoutMs = "500";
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
    // Each connection holds a worker until its request is in: enough workers and a
    // short wait for the request keep idle or half-sent connections from shutting
    // everyone else out. No keep-alive, so an idle browser holds no worker.
    std::vector<std::string> options = {
        "document_root", PathRoot::apply(kDocumentRoot),
        "listening_ports", (ports && ports[0]) ? ports : kDefaultPorts,
        "num_threads", kWorkerThreads,
        "request_timeout_ms", kRequestTimeoutMs,
        "enable_keep_alive", "no",
        "keep_alive_timeout_ms", kKeepAliveTimeoutMs,
        // Only plain files are served: no script runs and no page pulls in other files.
        "cgi_pattern", "",
        "ssi_pattern", "",
        "index_files", WebRootGuard::kIndexFiles,
    };
    // Browsers run a module script only when it comes as JavaScript; the library
    // serves .mjs (the terminal library's module file) as plain text.
    options.push_back("extra_mime_types");
    options.push_back(".mjs=text/javascript");
    CivetCallbacks callbacks;
    callbacks.begin_request = WebRootGuard::beginRequest;
    // The library's wrapper reports a failed start by throwing; the program goes on without it.
    try {
        server = new CivetServer(options, &callbacks);
    } catch (const CivetException&) {
        server = nullptr;
    }
    if (!server || !server->getContext()) {
        Debug::out(LOG_ERROR, "Webserver could not start.");
        delete server;
        server = nullptr;
        return;
    }
    // Uploads go only into the program's own folder; without it they are refused.
    UploadStore::prepareFolder(PathRoot::apply(UploadStore::kFolder));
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

UploadStore::Result WebServer::upload(mg_connection* conn, const std::string& dir, long long maxFileBytes)
{
    UploadStore::Result result = UploadStore::receive(conn, dir, maxFileBytes);
    if (!result.saved.empty()) {
        uploadCallback(conn, result.saved.c_str());
    }
    return result;
}
