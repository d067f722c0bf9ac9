#include <unistd.h>

#include "core/SharedEvents.h"
#include "tests/web/WebTestSupport.h"

using namespace webtest;

namespace {

const char* const kJsonHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache: no-cache\r\nContent-Length: ";
const char* const kPutOk = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";

class FloppyResourceTest : public WebFixture {
protected:
    std::string image(const std::string& absPath, size_t size = 737280)
    {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; i++) {
            data[i] = (char)(i * 7 + 3);
        }
        root.mkdirs(absPath.substr(0, absPath.rfind('/')));
        root.writeFile(absPath, data);
        return root.at(absPath);
    }
    // curl's multipart upload; -i keeps the status line and headers.
    std::string upload(const std::string& path, const std::vector<std::string>& forms)
    {
        std::vector<std::string> argv = {"curl", "-s", "-i", "-m", "20"};
        for (const std::string& f : forms) {
            argv.push_back("-F");
            argv.push_back(f);
        }
        argv.push_back(url(path));
        return runPeer(argv);
    }
    static std::string json(const std::string& body) { return kJsonHead + std::to_string(body.size()) + "\r\n\r\n" + body; }
};

TEST_F(FloppyResourceTest, SlotsAndActiveSlot)
{
    startServer();
    ASSERT_TRUE(floppy.setImage(1, image("/data/Game One.st")));
    std::vector<std::string> answers = batch({
        {"GET", "/api/v1/floppy", "", ""},
        {"PUT", "/api/v1/floppy/1", "", ""},
        {"GET", "/api/v1/floppy", "", ""},
        {"PUT", "/api/v1/floppy/4", "", ""},
        {"PUT", "/api/v1/floppy/-1", "", ""},
        {"PUT", "/api/v1/floppy", "", ""},
    });
    ASSERT_EQ(6u, answers.size());
    EXPECT_EQ(json("{\"slots\":[\"\",\"Game One.st\",\"\"],\"active\": null,\"encoding_ready\":true}"), answers[0]);
    EXPECT_EQ(kPutOk, answers[1]);
    EXPECT_EQ(json("{\"slots\":[\"\",\"Game One.st\",\"\"],\"active\":1,\"encoding_ready\":true}"), answers[2]);
    EXPECT_EQ("HTTP/1.1 400 Selected slot not in range 0 to 3\r\n", answers[3]);
    EXPECT_EQ("HTTP/1.1 400 Selected slot not in range 0 to 3\r\n", answers[4]);
    EXPECT_EQ(kPutOk, answers[5]);   // no number: slot 0
    EXPECT_EQ(0, floppy.getActiveSlot());
    EXPECT_EQ(0, led.last);

    answers = batch({{"PUT", "/api/v1/floppy/3", "", ""}, {"GET", "/api/v1/floppy", "", ""}});
    EXPECT_EQ(kPutOk, answers[0]);
    EXPECT_NE(std::string::npos, answers[1].find("\"active\": null"));
}

TEST_F(FloppyResourceTest, SpecialImagesAreLeftForTheCore)
{
    startServer();
    for (int id : {SPECIAL_IMAGE_CONFIG, SPECIAL_IMAGE_FDD_TEST}) {
        events.insertSpecialImageId = SPECIAL_IMAGE_NONE;
        EXPECT_EQ(kPutOk, raw("PUT", "/api/v1/floppy/" + std::to_string(id)));
        EXPECT_EQ(id, events.insertSpecialImageId.load());
    }
    events.insertSpecialImageId = SPECIAL_IMAGE_NONE;
}

TEST_F(FloppyResourceTest, NamesAreEscapedInsideJson)
{
    startServer();
    ASSERT_TRUE(floppy.setImage(0, image("/data/say \"hi\".st")));
    std::string body = bodyOf(raw("GET", "/api/v1/floppy"));
    cJSON* parsed = cJSON_Parse(body.c_str());
    ASSERT_NE(nullptr, parsed) << body;
    EXPECT_STREQ("say \"hi\".st", cJSON_GetArrayItem(cJSON_GetObjectItem(parsed, "slots"), 0)->valuestring);
    cJSON_Delete(parsed);
}

TEST_F(FloppyResourceTest, UploadPutsTheFileIntoTheSlot)
{
    startServer();
    std::string src = image("/data/game.st");
    std::string answer = upload("/api/v1/floppy/1", {"file=@" + src});
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body>\nSlot 1\nFile 1 " + root.at("/tmp/game.st") +
                  "\n</body></html>\n",
              answer);
    EXPECT_EQ(root.readFile("/data/game.st"), root.readFile("/tmp/game.st"));
    EXPECT_EQ("game.st", floppy.getImageName(1));
    EXPECT_EQ(root.at("/tmp/game.st"), lastUploadedFile);
}

TEST_F(FloppyResourceTest, UploadErrors)
{
    startServer();
    std::string src = image("/data/game.st", 4096);
    EXPECT_EQ("HTTP/1.1 400 Selected slot not in range 0 to 2\r\n", upload("/api/v1/floppy/3", {"file=@" + src}));
    EXPECT_EQ("HTTP/1.1 400 Selected slot not in range 0 to 2\r\n", upload("/api/v1/floppy/-2", {"file=@" + src}));
    EXPECT_FALSE(root.exists("/tmp/game.st"));   // not read at all
    EXPECT_EQ("HTTP/1.1 400 No file data\r\n", upload("/api/v1/floppy/0", {"name=value"}));
    EXPECT_EQ("HTTP/1.1 400 No file data\r\n",
              upload("/api/v1/floppy/0", {"a=@" + src, "b=@" + src + ";filename=other.st"}));
    EXPECT_EQ("", floppy.getImageName(0));
}

TEST_F(FloppyResourceTest, UploadedNamesStayInsideTheUploadFolder)
{
    startServer();
    std::string src = image("/data/game.st", 4096);
    // A link planted in the upload folder is never written through.
    root.writeFile("/outside.txt", "keep");
    ASSERT_EQ(0, symlink(root.at("/outside.txt").c_str(), root.at("/tmp/link.st").c_str()));
    struct Case {
        std::string clientName;
        std::string answerStart;
        std::string savedAs;   // absolute inside the root, empty: nothing saved
    };
    const Case cases[] = {
        {"../../evil.st", "HTTP/1.1 200 OK", "/tmp/evil.st"},
        {"..\\..\\win.st", "HTTP/1.1 200 OK", "/tmp/win.st"},
        {"/etc/abs.st", "HTTP/1.1 200 OK", "/tmp/abs.st"},
        {"..", "HTTP/1.1 400 No file data", ""},
        {"dir/..", "HTTP/1.1 400 No file data", ""},
        {"link.st", "HTTP/1.1 400 No file data", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clientName);
        std::string answer = upload("/api/v1/floppy/2", {"file=@" + src + ";filename=" + c.clientName});
        EXPECT_EQ(0u, answer.rfind(c.answerStart, 0)) << answer;
        if (!c.savedAs.empty()) {
            EXPECT_EQ(root.readFile("/data/game.st"), root.readFile(c.savedAs));
        }
    }
    EXPECT_FALSE(root.exists("/evil.st"));
    EXPECT_FALSE(root.exists("/../evil.st"));
    EXPECT_FALSE(root.exists("/etc/abs.st"));
    EXPECT_EQ("keep", root.readFile("/outside.txt"));
}

}   // namespace
