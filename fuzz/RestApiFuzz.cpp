// REST API requests (/api/v1/...): method, path, query string, body and form
// uploads handed straight to the API's router and its resources, with the web
// terminal's configuration stream served behind its FIFOs as on the device.
// Besides a crash, a JSON answer that does not parse is a finding.
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <string>
#include <sys/select.h>
#include <thread>
#include <vector>

#include "config/ConfigFifo.h"
#include "config/ConfigStreams.h"
#include "core/AcsiDataTrans.h"
#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/FloppySlots.h"
#include "core/SettingsReloadRegistry.h"
#include "core/SharedObjects.h"
#include "floppy/FloppyEncoder.h"
#include "floppy/FloppyService.h"
#include "floppy/ImageList.h"
#include "floppy/ImageSilo.h"
#include "floppy/ImageStorage.h"
#include "fuzz/support/FakeWebConnection.h"
#include "fuzz/support/FuzzEnvironment.h"
#include "ikbd/VirtualKeyboardService.h"
#include "ikbd/VirtualMouseService.h"
#include "services/PeriodicThread.h"
#include "web/ApiV1Router.h"

namespace {

struct NoLed : IFloppyLed {
    void setFloppyImageLed(int) override {}
};

ApiV1Router* router = nullptr;
FloppyEncoder* encoder = nullptr;

// The periodic thread's part for the web terminal's FIFO pair.
void serveWebFifo()
{
    while (true) {
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(shared.fifoWeb[0], &readSet);
        timeval tv{0, 100000};
        if (select(shared.fifoWeb[0] + 1, &readSet, nullptr, nullptr, &tv) > 0) {
            while (confStream(shared.configStreamWeb, shared.fifoWeb)) {
            }
        }
    }
}

std::string nextPart(const std::string& input, size_t& pos)
{
    if (pos > input.size()) {
        return "";
    }
    size_t end = input.find('\0', pos);
    if (end == std::string::npos) {
        end = input.size();
    }
    std::string part = input.substr(pos, end - pos);
    pos = end + 1;
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzEnvironment& env = FuzzEnvironment::start(argc, argv);
    env.root().mkdirs("/qv/app/webroot");
    env.root().writeFile(ImageList::kListPath, "url,checksum,games\nhttp://example.invalid/A_001.zip,0x1a2b,Arkanoid\n");

    encoder = new FloppyEncoder();   // never started: slot changes stay requests
    ImageSilo* silo = new ImageSilo(*encoder);
    FloppyService* floppy = new FloppyService();
    floppy->setImageSilo(silo);
    floppy->setCoreThread(new NoLed());
    pthread_mutex_lock(&shared.mtxFloppy);
    shared.imageSilo = silo;
    shared.imageList = new ImageList();
    shared.imageStorage = new ImageStorage();
    pthread_mutex_unlock(&shared.mtxFloppy);

    ConfigStreams::create(new AcsiDataTrans(), new SettingsReloadRegistry());
    qv_conf_createFifoPairs();
    std::thread(serveWebFifo).detach();

    router = new ApiV1Router(new VirtualKeyboardService(), new VirtualMouseService(), floppy);
    return 0;
}

// Byte 0 picks the method; then NUL-separated: the path after /api/v1/, the
// query string, the body, the Content-Type header, and form fields as name,
// file name, content.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD"};
    FuzzEnvironment::get().host().clear();
    flags.logLevel = LOG_DEBUG;   // the log level route changes it
    std::string input((const char*)data + 1, size - 1);
    size_t pos = 0;
    std::string path = "/api/v1/" + nextPart(input, pos);
    std::string query = nextPart(input, pos);
    std::string body = nextPart(input, pos);
    std::string contentType = nextPart(input, pos);
    std::vector<FakeWebConnection::FormField> fields;
    while (pos < input.size() && fields.size() < 4) {
        FakeWebConnection::FormField f;
        f.name = nextPart(input, pos);
        f.fileName = nextPart(input, pos);
        f.content = nextPart(input, pos);
        fields.push_back(f);
    }
    FakeWebConnection request(kMethods[data[0] % 5], path, query, body, contentType, fields);
    request.uploadDir = FuzzEnvironment::get().root().at("/tmp");
    std::string method = request.method;
    if (method == "POST") {
        router->handlePost(nullptr, request.conn());
    } else if (method == "PUT") {
        router->handlePut(nullptr, request.conn());
    } else {
        router->handleGet(nullptr, request.conn());
    }
    // What is sent as JSON must parse: the pages read it with JSON.parse.
    size_t headEnd = request.answer.find("\r\n\r\n");
    if (headEnd != std::string::npos &&
        request.answer.substr(0, headEnd).find("Content-Type: application/json") != std::string::npos) {
        std::string body = request.answer.substr(headEnd + 4);
        cJSON* parsed = cJSON_ParseWithLength(body.data(), body.size());
        if (!parsed) {
            fprintf(stderr, "JSON answer does not parse:\n%s\n", request.answer.c_str());
            abort();
        }
        cJSON_Delete(parsed);
    }
    return 0;
}
