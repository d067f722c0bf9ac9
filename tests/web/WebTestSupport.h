/*
 * Drives a real web server from tests and hands back the exact bytes it answers. WebFixture builds
 * the services inside a scratch root, and startServer connects them to a WebServer through
 * ApiModule and AppModule. Requests go out from a separate Python process: raw or batch builds a
 * command, runPeer runs it, and headOf and bodyOf split an answer. startServer has to run before a
 * request, since port stays 0 until then.
 */
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/FloppySlots.h"
#include "core/SharedObjects.h"
#include "drives/DateService.h"
#include "drives/ScreencastService.h"
#include "floppy/FloppyEncoder.h"
#include "floppy/FloppyService.h"
#include "floppy/ImageSilo.h"
#include "ikbd/VirtualKeyboardService.h"
#include "ikbd/VirtualMouseService.h"
#include "tests/support/ShellCommand.h"
#include "tests/support/TempRoot.h"
#include "web/ApiModule.h"
#include "web/AppModule.h"
#include "web/ConfigResource.h"
#include "web/WebServer.h"

namespace webtest {

// Runs a peer command and returns what it wrote on stdout.
inline std::string runPeer(const std::vector<std::string>& argv)
{
    std::string cmd;
    for (const std::string& a : argv) {
        cmd += shellQuote(a) + " ";
    }
    return commandOutput(cmd);
}

inline std::string peerScript()
{
    // The script is looked up beside this header. If the compiler was given a relative path, the
    // tests must run from the directory that path starts in.
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/http_peer.py";
}

// Closes what qv_conf_createFifoPairs opened and the web terminal's side of the FIFOs.
inline void closeConfigFifos()
{
    ConfigResource::closeFifos();
    // The pointers reach into shared itself, so writing -1 marks the descriptors there as closed.
    // A second call then skips them instead of closing a number the process may have reused.
    for (int* pair : {shared.fifoTerminal, shared.fifoWeb}) {
        for (int i = 0; i < 2; i++) {
            if (pair[i] >= 0) {
                close(pair[i]);
            }
            pair[i] = -1;
        }
    }
}

// Stands in for the core thread and records the slot it was last told; -1 means no call has come.
struct Led : IFloppyLed {
    void setFloppyImageLed(int slot) override { last = slot; }
    int last = -1;
};

// A web server with the API module on an ephemeral loopback port, inside a
// scratch root, with real virtual input services and image slots.
class WebFixture : public ::testing::Test {
protected:
    WebFixture()
    {
        initSharedObjectMutexes();
        root.mkdirs("/tmp");
        root.mkdirs("/var/log");
        root.mkdirs("/qv/app/webroot");
        // Port 0 lets the system pick a free port, so parallel test runs do not collide. It must
        // be set before startServer creates the server.
        setenv("QV_WEB_PORTS", "127.0.0.1:0", 1);
    }
    ~WebFixture() override
    {
        // The server goes first because its modules hold pointers to the services stopped below.
        server.reset();
        unsetenv("QV_WEB_PORTS");
        keyboard.stop();
        mouse.stop();
        screencast.stop();
    }
    // A failed ASSERT leaves this method but not the calling test, which goes on unless it checks
    // for a fatal failure. Without services, the modules still get the pointers, but nothing is
    // started and floppy has no silo or LED.
    void startServer(bool withServices = true)
    {
        if (withServices) {
            keyboard.start();
            mouse.start();
            floppy.setImageSilo(&silo);
            floppy.setCoreThread(&led);
            screencast.start();
        }
        server.reset(new WebServer());
        server->addModule(new ApiModule(&keyboard, &mouse, &floppy));
        server->addModule(new AppModule(&date, &floppy, &screencast));
        server->start();
        ASSERT_TRUE(server->isRunning());
        port = server->port();
        ASSERT_GT(port, 0);
    }

    // The exact answer bytes of one request.
    std::string raw(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& contentType = "")
    {
        std::vector<std::string> argv = {"python3", peerScript(), "raw", std::to_string(port), method, path};
        // The content type comes after the body file on the command line, so a type without a body
        // still writes an empty file to keep the positions right.
        if (!body.empty() || !contentType.empty()) {
            std::string file = root.at("/peer_body");
            root.writeFile("/peer_body", body);
            argv.push_back(file);
            if (!contentType.empty()) {
                argv.push_back(contentType);
            }
        }
        return runPeer(argv);
    }
    struct Request {
        std::string method, path, body, contentType;
    };
    // The exact answers of several requests, each on its own connection.
    std::vector<std::string> batch(const std::vector<Request>& requests)
    {
        // The script gets an array of [method, path, body, contentType] arrays. The strings pass
        // as C strings, so a body with a zero byte would be cut there; raw writes the body to a
        // file as it is.
        cJSON* list = cJSON_CreateArray();
        for (const Request& r : requests) {
            cJSON* item = cJSON_CreateArray();
            for (const std::string* s : {&r.method, &r.path, &r.body, &r.contentType}) {
                cJSON_AddItemToArray(item, cJSON_CreateString(s->c_str()));
            }
            cJSON_AddItemToArray(list, item);
        }
        char* text = cJSON_PrintUnformatted(list);
        root.writeFile("/peer_requests.json", text);
        free(text);
        cJSON_Delete(list);
        std::string out = runPeer({"python3", peerScript(), "batch", std::to_string(port), root.at("/peer_requests.json")});
        std::vector<std::string> answers;
        // Output that is no JSON parses to null; the loop then runs zero times and the result is
        // empty, so tests should check the number of answers.
        cJSON* parsed = cJSON_Parse(out.c_str());
        cJSON* answer = nullptr;
        cJSON_ArrayForEach(answer, parsed)
        {
            std::string hex = answer->valuestring, bytes;
            // Two hex digits make one byte, so "0d0a" becomes CR LF. Hex carries bytes that a JSON
            // string could not hold.
            for (size_t i = 0; i + 1 < hex.size(); i += 2) {
                bytes += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
            }
            answers.push_back(bytes);
        }
        cJSON_Delete(parsed);
        return answers;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // Names in the upload folder, sorted.
    std::vector<std::string> uploadFolder() const
    {
        std::vector<std::string> names;
        // A missing folder gives a null handle, which skips the loop and returns an empty list.
        DIR* d = opendir(root.at("/tmp/qv_uploads").c_str());
        while (d) {
            dirent* e = readdir(d);
            if (!e) {
                break;
            }
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                names.push_back(e->d_name);
            }
        }
        if (d) {
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Status line, headers and body of an answer.
    static std::string headOf(const std::string& answer)
    {
        // The empty line stays with the head: "HTTP/1.1 200 OK\r\n\r\nhi" splits into 19 bytes and
        // "hi". Without an empty line the whole answer is head and bodyOf returns nothing.
        size_t end = answer.find("\r\n\r\n");
        return end == std::string::npos ? answer : answer.substr(0, end + 4);
    }
    static std::string bodyOf(const std::string& answer)
    {
        size_t end = answer.find("\r\n\r\n");
        return end == std::string::npos ? "" : answer.substr(end + 4);
    }

    TempRoot root;
    // Members are built in this order, and silo needs encoder to exist already.
    FloppyEncoder encoder;
    ImageSilo silo{encoder};
    FloppyService floppy;
    Led led;
    VirtualKeyboardService keyboard;
    VirtualMouseService mouse;
    DateService date;
    ScreencastService screencast;
    std::unique_ptr<WebServer> server;
    int port = 0;
};

}   // namespace webtest
