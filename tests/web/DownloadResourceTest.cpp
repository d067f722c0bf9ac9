/*
 * Tests the web routes that list downloadable floppy images, fetch them and put them into a slot.
 * The server reaches the image list and the storage through pointers in the shared state, which
 * the fixture sets and clears. Each test builds its world as files under a temporary root: a CSV
 * image list, and a folder attached as a USB drive that serves as the image store. A fake queue
 * records what would be downloaded, so nothing is fetched. The web server has to stop before the
 * shared pointers are cleared.
 */
#include "core/Settings.h"
#include "drives/TranslatedDisk.h"
#include "floppy/ImageList.h"
#include "floppy/ImageStorage.h"
#include "tests/floppy/FakeDownloadQueue.h"
#include "tests/web/WebTestSupport.h"

using namespace webtest;

namespace {

// Ends just before the length, which answer() adds together with the blank line and the body.
const char* const kHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache: no-cache\r\nContent-Length: ";

class DownloadResourceTest : public WebFixture {
protected:
    DownloadResourceTest()
    {
        Settings s;
        s.setChar("DRIVELETTER_FIRST", 'C');
        s.setChar("DRIVELETTER_SHARED", 'P');
        s.setChar("DRIVELETTER_CONFDRIVE", 'O');
        root.mkdirs("/mnt/sda1");
        shared.imageList = &list;
        shared.imageStorage = &storage;
    }
    ~DownloadResourceTest() override
    {
        // No request may be running when the pointers are cleared and the list and storage are
        // destroyed. The TranslatedDisk instance is global, so it is deleted here for the next
        // test.
        server.reset();
        shared.imageList = nullptr;
        shared.imageStorage = nullptr;
        TranslatedDisk::deleteInstance();
    }
    // n images, one game each.
    void writeList(int n)
    {
        // The image name is the last part of the url: writeList(3) gives Disk0.st to Disk2.st,
        // with the games Game 0 to Game 2.
        std::string csv = "url,checksum,games\n";
        for (int i = 0; i < n; i++) {
            csv += "http://files.example/img/Disk" + std::to_string(i) + ".st,0x10,Game " + std::to_string(i) + "\n";
        }
        root.writeFile("/qv/app/imagelist.csv", csv);
    }
    void usbStore()
    {
        // Without this call the server has no place for images, which other tests rely on.
        TranslatedDisk* td = TranslatedDisk::createInstance(nullptr, nullptr, nullptr);
        ASSERT_TRUE(td->attachToHostPath(root.at("/mnt/sda1"), TRANSLATED_DRIVE_USB, "/dev/sda1"));
    }
    // The whole expected answer, so a test compares headers, length and body in one step.
    static std::string answer(const std::string& body) { return kHead + std::to_string(body.size()) + "\r\n\r\n" + body; }
    // The parsed JSON body of an answer.
    static cJSON* parse(const std::string& ans) { return cJSON_Parse(bodyOf(ans).c_str()); }

    FakeDownloadQueue queue;
    ImageList list;
    ImageStorage storage;
};

TEST_F(DownloadResourceTest, ImageListPages)
{
    writeList(15);
    startServer();
    std::vector<std::string> answers = batch({
        {"GET", "/api/v1/download/imagelist", "", ""},
        {"GET", "/api/v1/download/imagelist?page=1", "", ""},
        {"GET", "/api/v1/download/imagelist?page=-3", "", ""},
        {"GET", "/api/v1/download/imagelist?search=game%207", "", ""},
        {"GET", "/api/v1/download/imagelist?page=99999999999999", "", ""},
    });
    ASSERT_EQ(5u, answers.size());
    struct Expect {
        int total, current, items;
    };
    // One row per request: 15 images fill page 0, yet the total is 2 and page 1 is empty. The
    // totals fit count / 15 + 1 in whole numbers: 15 gives 2, the single search hit gives 1. Page
    // -3 is raised to 0, and the huge number is brought down to the last page, 1.
    const Expect expected[] = {{2, 0, 15}, {2, 1, 0}, {2, 0, 15}, {1, 0, 1}, {2, 1, 0}};
    for (size_t i = 0; i < answers.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0u, answers[i].rfind(kHead, 0));
        EXPECT_EQ("\r\n", answers[i].substr(answers[i].size() - 2));
        // The caller owns the parsed tree and deletes it at the end of the round. Malformed JSON
        // gives a null pointer, which must be caught before the fields are read.
        cJSON* j = parse(answers[i]);
        ASSERT_NE(nullptr, j) << answers[i];
        EXPECT_EQ(expected[i].total, cJSON_GetObjectItem(j, "totalPages")->valueint);
        EXPECT_EQ(expected[i].current, cJSON_GetObjectItem(j, "currentPage")->valueint);
        EXPECT_EQ(expected[i].items, cJSON_GetArraySize(cJSON_GetObjectItem(j, "imageList")));
        EXPECT_EQ(3, cJSON_GetArraySize(cJSON_GetObjectItem(j, "slots")));
        cJSON_Delete(j);
    }
    // The search text arrives as "game 7" and finds "Game 7" without regard to case. Of Game 0 to
    // Game 14 no other name contains it.
    EXPECT_NE(std::string::npos, answers[3].find("\"imageName\": \"Disk7.st\""));
    EXPECT_EQ(0u, bodyOf(answers[1]).rfind("{\"totalPages\": 2, \"currentPage\": 1, \"slots\":[\"\",\"\",\"\"],\"imageList\": []}", 0));

    // The new file is written after the refresh and its 14 entries still show, so the list is read
    // again on a later request and not inside this call. One image fewer brings the total down to
    // 1.
    list.refreshList();
    writeList(14);
    cJSON* j = parse(raw("GET", "/api/v1/download/imagelist"));
    ASSERT_NE(nullptr, j);
    EXPECT_EQ(1, cJSON_GetObjectItem(j, "totalPages")->valueint);
    cJSON_Delete(j);
}

TEST_F(DownloadResourceTest, ImageListMissingOrBroken)
{
    startServer();
    EXPECT_EQ(answer("{\"imagelist\": \"not_exists\", \"totalPages\": 0, \"currentPage\": 0}\r\n"),
              raw("GET", "/api/v1/download/imagelist"));
    // Asking for a missing list also queues its download. The size is asserted first because the
    // next line reads entry 0.
    ASSERT_EQ(1u, queue.taken().size());   // the list is fetched
    EXPECT_EQ((uint32_t)DOWNLOAD_TYPE_IMAGE_LIST, queue.taken()[0].type);
    // Before the core made the list and the store, the web gets the same answers.
    shared.imageList = nullptr;
    // The server keeps running here, so both null pointers are met by live requests.
    shared.imageStorage = nullptr;
    EXPECT_EQ(answer("{\"imagelist\": \"not_exists\", \"totalPages\": 0, \"currentPage\": 0}\r\n"),
              raw("GET", "/api/v1/download/imagelist"));
    EXPECT_EQ(answer("{\"status\": \"error\", \"reason\": \"no storage available\"}\r\n"),
              raw("GET", "/api/v1/download/download?image=Disk1.st"));
}

TEST_F(DownloadResourceTest, DownloadAndInsert)
{
    writeList(3);
    usbStore();
    root.mkdirs("/mnt/sda1/floppy_images");
    // Disk2.st is in the list and already on the drive, Disk1.st is in the list alone, and Nope.st
    // is in neither.
    root.writeFile("/mnt/sda1/floppy_images/Disk2.st", std::string(737280, 'x'));
    startServer();
    struct Case {
        std::string path;
        std::string body;
    };
    // Disk2.st is answered without the closing line break and Disk1.st with it, which tells a
    // stored image from one that was queued. For an insert, the image name is checked before the
    // slot, and the slot before the file. The name with ..%2F decodes to a path that leads back to
    // the stored Disk2.st, and it is refused all the same.
    const Case cases[] = {
        {"/api/v1/download/download", "{\"status\": \"error\", \"reason\": \"no query string\"}\r\n"},
        {"/api/v1/download/download?x=1", "{\"status\": \"error\", \"reason\": \"no image name\"}\r\n"},
        {"/api/v1/download/download?image=Disk2.st", "{\"status\": \"ok\"}"},
        {"/api/v1/download/download?image=Disk1.st", "{\"status\": \"ok\"}\r\n"},
        {"/api/v1/download/download?image=Nope.st", "{\"status\": \"error\", \"reason\": \"couldn't get url\"}\r\n"},
        {"/api/v1/download/insert", "{\"status\": \"error\", \"reason\": \"no query string\"}\r\n"},
        {"/api/v1/download/insert?slot=1", "{\"status\": \"error\", \"reason\": \"no image name\"}\r\n"},
        {"/api/v1/download/insert?image=x", "{\"status\": \"error\", \"reason\": \"no slot number\"}\r\n"},
        {"/api/v1/download/insert?image=x&slot=7", "{\"status\": \"error\", \"reason\": \"slot string to int failed\"}\r\n"},
        {"/api/v1/download/insert?image=x&slot=a", "{\"status\": \"error\", \"reason\": \"slot string to int failed\"}\r\n"},
        {"/api/v1/download/insert?image=Disk1.st&slot=0",
         "{\"status\": \"error\", \"reason\": \"we don't have this image downloaded\"}\r\n"},
        {"/api/v1/download/insert?image=..%2Ffloppy_images%2FDisk2.st&slot=0",
         "{\"status\": \"error\", \"reason\": \"we don't have this image downloaded\"}\r\n"},
        {"/api/v1/download/insert?image=Disk2.st&slot=2", "{\"status\": \"ok\"}\r\n"},
    };
    std::vector<Request> requests;
    for (const Case& c : cases) {
        requests.push_back({"GET", c.path, "", ""});
    }
    std::vector<std::string> answers = batch(requests);
    ASSERT_EQ(requests.size(), answers.size());
    for (size_t i = 0; i < answers.size(); i++) {
        EXPECT_EQ(answer(cases[i].body), answers[i]) << cases[i].path;
    }
    std::vector<FakeDownloadQueue::Request> taken = queue.taken();
    // Only Disk1.st may be queued: Disk2.st is already stored, and Nope.st has no url in the list.
    ASSERT_EQ(1u, taken.size());
    EXPECT_EQ("http://files.example/img/Disk1.st", taken[0].srcUrl);
    EXPECT_EQ(root.at("/mnt/sda1/floppy_images"), taken[0].dstDir);
    EXPECT_EQ((uint32_t)DOWNLOAD_TYPE_FLOPPY_IMAGE, taken[0].type);
    // The 0x10 from the list is not passed on with the request.
    EXPECT_EQ(0, taken[0].checksum);
    EXPECT_EQ("Disk2.st", floppy.getImageName(2));
    // Both inserts into slot 0 were refused, so it stays empty.
    EXPECT_EQ("", floppy.getImageName(0));
}

TEST_F(DownloadResourceTest, StatusDownloadingAndOtherRoutes)
{
    root.mkdirs("/qv/app/webroot/api/v1/download");
    // A file below the API path itself, to see what happens to a name that no download route
    // handles.
    root.writeFile("/qv/app/webroot/api/v1/download/other", "static\n");
    startServer();
    // The 2 and the 40 come back as count and progress in the status answer.
    queue.set(0, 2, 40);
    std::vector<std::string> answers = batch({
        {"GET", "/api/v1/download/status", "", ""},
        {"GET", "/api/v1/download/downloading", "", ""},
        {"GET", "/api/v1/download/other", "", ""},
        {"GET", "/api/v1/downloadstatus", "", ""},
    });
    ASSERT_EQ(4u, answers.size());
    // This test attaches no drive, so the storage flag is false.
    EXPECT_EQ(answer("{\"encoding_ready\": true, \"downloading_count\": 2, \"downloading_progress\": 40, "
                     "\"do_we_have_storage\": false}\r\n"),
              answers[0]);
    EXPECT_EQ(answer("{\"downloading\": []}\r\n"), answers[1]);
    // An unhandled name under the download path falls through to the static files.
    EXPECT_EQ("static\n", bodyOf(answers[2]));
    // Without the slash after "download" the path is not a download route, and no static file has
    // that name either.
    EXPECT_EQ(0u, answers[3].rfind("HTTP/1.1 404", 0)) << answers[3];
}

}   // namespace
