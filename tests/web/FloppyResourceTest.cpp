/*
 * Drives the floppy REST routes through a running web server and checks what they answer and what
 * they leave behind. Tests place files under a temporary root, send requests as raw batches,
 * through curl or from a small socket script, then compare the answer text with two other
 * witnesses: the floppy object's slots and the upload folder on disk. Slots 0 to 2 hold images,
 * while 3 is accepted for selecting only and means that no slot is active. For refused uploads the
 * unchanged slot and the empty folder matter as much as the status line.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "core/SharedEvents.h"
#include "core/Utils.h"
#include "floppy/FloppyImage.h"
#include "tests/web/WebTestSupport.h"

using namespace webtest;

namespace {

// Stops right before the length digits, so json() can append the size, the blank line and the
// body. Headers are part of the comparison: a new, missing or reordered one fails the tests that
// use it.
const char* const kJsonHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache: no-cache\r\nContent-Length: ";
// A successful PUT has no body and no Content-Length, so the answer ends with the blank line.
const char* const kPutOk = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";

class FloppyResourceTest : public WebFixture {
protected:
    // Takes a path inside the test root and returns the real path on the host, which is what curl
    // and setImage() are given. The default size is 720 * 1024 bytes.
    std::string image(const std::string& absPath, size_t size = 737280)
    {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; i++) {
            // The cast wraps at 256 and 7 is odd, so the pattern runs 3, 10, 17 and so on through
            // all 256 values before it repeats. Zeroed or missing bytes in a copy therefore show
            // up when the files are compared.
            data[i] = (char)(i * 7 + 3);
        }
        // Everything before the last slash is the folder: "/data/Game One.st" gives "/data". A
        // path without a slash would create a folder under the file's own name.
        root.mkdirs(absPath.substr(0, absPath.rfind('/')));
        root.writeFile(absPath, data);
        return root.at(absPath);
    }
    // curl's multipart upload; -i keeps the status line and headers.
    std::string upload(const std::string& path, const std::vector<std::string>& forms,
                       const std::vector<std::string>& headers = {})
    {
        // The limit of 20 seconds turns a server that never answers into a failed comparison
        // instead of a test that hangs.
        std::vector<std::string> argv = {"curl", "-s", "-i", "-m", "20"};
        for (const std::string& h : headers) {
            argv.push_back("-H");
            argv.push_back(h);
        }
        // Forms use curl's -F syntax: "name=value" is a plain field, "file=@path" sends a file's
        // content, and ";filename=" after it replaces the name the server is told.
        for (const std::string& f : forms) {
            argv.push_back("-F");
            argv.push_back(f);
        }
        argv.push_back(url(path));
        return runPeer(argv);
    }
    // The length is worked out from the expected body, so an answer whose declared length
    // disagrees with its text cannot match.
    static std::string json(const std::string& body) { return kJsonHead + std::to_string(body.size()) + "\r\n\r\n" + body; }
};

// The batch relies on its order: the first GET shows that filling slot 1 does not select it, the
// PUT selects it, and the second GET must report that.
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
    // The spacing is part of the format under test: null follows the colon after a space, a slot
    // number follows it directly.
    EXPECT_EQ(json("{\"slots\":[\"\",\"Game One.st\",\"\"],\"active\": null,\"encoding_ready\":true}"), answers[0]);
    EXPECT_EQ(kPutOk, answers[1]);
    EXPECT_EQ(json("{\"slots\":[\"\",\"Game One.st\",\"\"],\"active\":1,\"encoding_ready\":true}"), answers[2]);
    // 4 is one above the range and -1 one below. The refusal consists of the status line alone,
    // without headers.
    EXPECT_EQ("HTTP/1.1 400 Selected slot not in range 0 to 3\r\n", answers[3]);
    EXPECT_EQ("HTTP/1.1 400 Selected slot not in range 0 to 3\r\n", answers[4]);
    EXPECT_EQ(kPutOk, answers[5]);   // no number: slot 0
    EXPECT_EQ(0, floppy.getActiveSlot());
    EXPECT_EQ(0, led.last);

    // Slot 3 passes the range check but has no entry in the slots array. Selecting it takes the
    // active value from 0 back to null.
    answers = batch({{"PUT", "/api/v1/floppy/3", "", ""}, {"GET", "/api/v1/floppy", "", ""}});
    EXPECT_EQ(kPutOk, answers[0]);
    EXPECT_NE(std::string::npos, answers[1].find("\"active\": null"));
}

// A special image id travels in the same place as a slot number and gets the same answer, but ends
// up in the shared events object, where the test picks it up.
TEST_F(FloppyResourceTest, SpecialImagesAreLeftForTheCore)
{
    startServer();
    for (int id : {SPECIAL_IMAGE_CONFIG, SPECIAL_IMAGE_FDD_TEST}) {
        // Cleared before each request, so the check below can only pass if this PUT stored the id,
        // not the previous round.
        events.insertSpecialImageId = SPECIAL_IMAGE_NONE;
        EXPECT_EQ(kPutOk, raw("PUT", "/api/v1/floppy/" + std::to_string(id)));
        EXPECT_EQ(id, events.insertSpecialImageId.load());
    }
    // Leaves no special image pending when the test ends.
    events.insertSpecialImageId = SPECIAL_IMAGE_NONE;
}

TEST_F(FloppyResourceTest, NamesAreEscapedInsideJson)
{
    startServer();
    // The name holds double quotes, which would end the JSON string early if they were copied
    // unescaped. A real parser is used so that the test accepts whichever valid escape the server
    // chooses.
    ASSERT_TRUE(floppy.setImage(0, image("/data/say \"hi\".st")));
    std::string body = bodyOf(raw("GET", "/api/v1/floppy"));
    cJSON* parsed = cJSON_Parse(body.c_str());
    // Stops here when parsing failed, because the next line follows pointers into the document.
    // The raw body is printed to show where it broke.
    ASSERT_NE(nullptr, parsed) << body;
    // The string belongs to the parsed document, so it has to be compared before cJSON_Delete()
    // frees it.
    EXPECT_STREQ("say \"hi\".st", cJSON_GetArrayItem(cJSON_GetObjectItem(parsed, "slots"), 0)->valuestring);
    cJSON_Delete(parsed);
}

TEST_F(FloppyResourceTest, UploadPutsTheFileIntoTheSlot)
{
    startServer();
    std::string src = image("/data/game.st");
    std::string answer = upload("/api/v1/floppy/1", {"file=@" + src});
    // The page repeats the slot from the request path and gives the full host path of the stored
    // copy, not the path the client sent from.
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body>\nSlot 1\nFile 1 " +
                  root.at("/tmp/qv_uploads/game.st") + "\n</body></html>\n",
              answer);
    EXPECT_EQ(root.readFile("/data/game.st"), root.readFile("/tmp/qv_uploads/game.st"));
    // The slot reports the bare file name, while lastUploadedFile keeps the whole path.
    EXPECT_EQ("game.st", floppy.getImageName(1));
    EXPECT_EQ(root.at("/tmp/qv_uploads/game.st"), lastUploadedFile);
    // The program's own folder, closed to others, and no temporary file left in it.
    struct stat st;
    // lstat() does not follow links, so a symbolic link to a folder would fail the S_ISDIR check.
    ASSERT_EQ(0, lstat(root.at("/tmp/qv_uploads").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 drops the file type but keeps the set-id and sticky bits, so equality with
    // 0700 means full rights for the owner and nothing else set.
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(std::vector<std::string>{"game.st"}, uploadFolder());
}

TEST_F(FloppyResourceTest, UploadErrors)
{
    startServer();
    std::string src = image("/data/game.st", 4096);
    // Uploading stops at slot 2, unlike selecting: 3 means no slot, so there is nowhere to put a
    // file.
    EXPECT_EQ("HTTP/1.1 400 Selected slot not in range 0 to 2\r\n", upload("/api/v1/floppy/3", {"file=@" + src}));
    EXPECT_EQ("HTTP/1.1 400 Selected slot not in range 0 to 2\r\n", upload("/api/v1/floppy/-2", {"file=@" + src}));
    EXPECT_FALSE(root.exists("/tmp/game.st"));   // not read at all
    EXPECT_FALSE(root.exists("/tmp/qv_uploads/game.st"));
    EXPECT_EQ("HTTP/1.1 400 No file data\r\n", upload("/api/v1/floppy/0", {"name=value"}));
    // The second part is renamed to other.st. Had both been stored, they would appear as two
    // entries instead of one overwriting the other.
    EXPECT_EQ("HTTP/1.1 400 No file data\r\n",
              upload("/api/v1/floppy/0", {"a=@" + src, "b=@" + src + ";filename=other.st"}));
    EXPECT_EQ("", floppy.getImageName(0));
    EXPECT_EQ(std::vector<std::string>{}, uploadFolder()) << "neither of the two files is kept";
}

// Uploads the same content under awkward client names and expects only the last path component to
// count, with slash and backslash both as separators: "..\..\win.st" is stored as win.st. Names
// that end in ".." are refused, and so is one of 256 characters, one more than the 255 bytes Linux
// file systems commonly allow.
TEST_F(FloppyResourceTest, UploadedNamesStayInsideTheUploadFolder)
{
    startServer();
    std::string src = image("/data/game.st", 4096);
    // The program's own files and files elsewhere that links point at, in /tmp and in the folder.
    root.writeFile("/tmp/UPDATE_STATUS", "the program's own");
    root.writeFile("/outside.txt", "keep");
    root.writeFile("/outside-hard.txt", "keep");
    // Writing through link.st, or into hard.st in place, would change the files outside. Both
    // folders get the links, so the test notices this wherever the upload is written.
    for (const char* dir : {"/tmp/", "/tmp/qv_uploads/"}) {
        ASSERT_EQ(0, symlink(root.at("/outside.txt").c_str(), root.at(std::string(dir) + "link.st").c_str()));
        ASSERT_EQ(0, link(root.at("/outside-hard.txt").c_str(), root.at(std::string(dir) + "hard.st").c_str()));
    }
    struct Case {
        std::string clientName;
        std::string answerStart;
        std::string savedAs;   // absolute inside the root, empty: nothing saved
    };
    const Case cases[] = {
        {"../../evil.st", "HTTP/1.1 200 OK", "/tmp/qv_uploads/evil.st"},
        {"..\\..\\win.st", "HTTP/1.1 200 OK", "/tmp/qv_uploads/win.st"},
        {"/etc/abs.st", "HTTP/1.1 200 OK", "/tmp/qv_uploads/abs.st"},
        {"UPDATE_STATUS", "HTTP/1.1 200 OK", "/tmp/qv_uploads/UPDATE_STATUS"},
        {"link.st", "HTTP/1.1 200 OK", "/tmp/qv_uploads/link.st"},   // the link is replaced, not followed
        {"hard.st", "HTTP/1.1 200 OK", "/tmp/qv_uploads/hard.st"},
        {"..", "HTTP/1.1 400 No file data", ""},
        {"dir/..", "HTTP/1.1 400 No file data", ""},
        {std::string(256, 'n'), "HTTP/1.1 400 No file data", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clientName);
        std::string answer = upload("/api/v1/floppy/2", {"file=@" + src + ";filename=" + c.clientName});
        // rfind() with position 0 can match only at the start, so a result of 0 means that the
        // answer begins with the expected text.
        EXPECT_EQ(0u, answer.rfind(c.answerStart, 0)) << answer;
        if (!c.savedAs.empty()) {
            struct stat st;
            ASSERT_EQ(0, lstat(root.at(c.savedAs).c_str(), &st));
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // A newly created file has one name. Written in place, hard.st would report three: the
            // outside file and the links in both folders.
            EXPECT_EQ(1u, (unsigned)st.st_nlink);
            EXPECT_EQ(root.readFile("/data/game.st"), root.readFile(c.savedAs));
        }
    }
    // Two levels up from /tmp/qv_uploads is /evil.st, but two levels up from /tmp is one step
    // above the test root, so both places are checked.
    EXPECT_FALSE(root.exists("/evil.st"));
    EXPECT_FALSE(root.exists("/../evil.st"));
    EXPECT_FALSE(root.exists("/etc/abs.st"));
    EXPECT_EQ("the program's own", root.readFile("/tmp/UPDATE_STATUS"));
    EXPECT_EQ("keep", root.readFile("/outside.txt"));
    EXPECT_EQ("keep", root.readFile("/outside-hard.txt"));
    for (const std::string& name : uploadFolder()) {
        EXPECT_NE(0u, name.rfind(".upload-", 0)) << "temporary file left: " << name;
    }
}

TEST_F(FloppyResourceTest, UploadAnswerShowsTheNameAsText)
{
    startServer();
    std::string src = image("/data/game.st");
    // The quotes belong to curl's form syntax and hold the name together despite its spaces; they
    // are not part of the name. The angle brackets must become entities in the page, while the
    // slot keeps the name as sent.
    std::string answer = upload("/api/v1/floppy/0", {"file=@" + src + ";filename=\"<img src=x onerror=alert(1)>.st\""});
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 200 OK", 0)) << answer;
    EXPECT_NE(std::string::npos, answer.find("File 1 " + root.at("/tmp/qv_uploads/") + "&lt;img src=x onerror=alert(1)&gt;.st\n"))
        << answer;
    EXPECT_EQ(std::string::npos, answer.find("<img")) << answer;
    EXPECT_EQ("<img src=x onerror=alert(1)>.st", floppy.getImageName(0));
}

// Goes from the size that is easiest to recognise to the hardest: a huge declared length, a file
// one byte over the limit, and the same file with no declared length. The image already in slot 0
// must survive all of them.
TEST_F(FloppyResourceTest, UploadsLargerThanAnyImageAreRefusedAndLeaveNothing)
{
    startServer();
    ASSERT_TRUE(floppy.setImage(0, image("/data/first.st")));
    const std::string tooLarge = "HTTP/1.1 413 Payload Too Large - file larger than 4 MB\r\nConnection: close\r\n\r\n";
    // 200 MB (a sparse file): refused from the declared length, before anything is read.
    root.mkdirs("/data");
    // The comma expression first creates the empty file and then yields its path, a temporary that
    // lives until truncate() returns. Extending the file leaves a hole, so its 209715200 bytes
    // take up no real disk space.
    ASSERT_EQ(0, truncate((root.writeFile("/data/huge.st", ""), root.at("/data/huge.st")).c_str(), 200LL * 1024 * 1024));
    uint32_t start = Utils::getCurrentMs();
    EXPECT_EQ(tooLarge, upload("/api/v1/floppy/0", {"file=@" + root.at("/data/huge.st")}));
    EXPECT_LT(Utils::getCurrentMs() - start, 10000u);
    // The head of such a request alone gets the answer: no byte of the body is waited for.
    root.writeFile("/head.bin", "POST /api/v1/floppy/0 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 209715200\r\n\r\n");
    // The script sends the head and keeps its sending side open, so the server cannot mistake the
    // silence for the end of the request. It then reads until the server closes the connection;
    // without that close, its timeout of 20 seconds ends it before anything is printed.
    EXPECT_EQ(tooLarge, runPeer({"python3", "-c",
                                 "import socket,sys\n"
                                 "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=20)\n"
                                 "s.sendall(open(sys.argv[2], 'rb').read())\n"
                                 "answer = b''\n"
                                 "while True:\n"
                                 "    piece = s.recv(4096)\n"
                                 "    if not piece: break\n"
                                 "    answer += piece\n"
                                 "sys.stdout.buffer.write(answer)\n",
                                 std::to_string(port), root.at("/head.bin")}));
    // One byte over, with a length that passes the first look, and sent in chunks without one.
    std::string over = image("/data/over.st", (size_t)FloppyImage::kMaxFileBytes + 1);
    // The declared length also covers boundaries and part headers, so it does not tell the exact
    // size of the file. The file's own bytes have to be counted to find the one too many.
    EXPECT_EQ(tooLarge, upload("/api/v1/floppy/0", {"file=@" + over}));
    EXPECT_EQ(tooLarge, upload("/api/v1/floppy/0", {"file=@" + over}, {"Transfer-Encoding: chunked"}));
    EXPECT_EQ(std::vector<std::string>{}, uploadFolder());
    EXPECT_EQ("first.st", floppy.getImageName(0));
}

TEST_F(FloppyResourceTest, UploadCutShortLeavesNothing)
{
    startServer();
    std::string part = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cut.st\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" + std::string(100000, 'c');
    // The client declares more than it sends, then goes away.
    std::string head = "POST /api/v1/floppy/0 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 300000\r\n\r\n";
    root.writeFile("/cut.bin", head + part);
    // SHUT_WR ends the sending side after roughly 100000 of the declared 300000 bytes, with no
    // closing boundary, yet the script can still receive. What it prints is not checked, only the
    // state left on the server.
    runPeer({"python3", "-c",
             "import socket,sys; s=socket.create_connection(('127.0.0.1',int(sys.argv[1])));"
             "s.sendall(open(sys.argv[2],'rb').read()); s.shutdown(socket.SHUT_WR); s.settimeout(20);"
             "print(s.recv(100))",
             std::to_string(port), root.at("/cut.bin")});
    // Once the server has given up on it, the folder holds nothing.
    std::vector<std::string> left = uploadFolder();
    // The client may be gone before the server has cleaned up, so the folder is polled with up to
    // 100 pauses of 50 ms, about 5 seconds. An empty folder ends the wait at once.
    for (int i = 0; i < 100 && !left.empty(); i++) {
        Utils::sleepMs(50);
        left = uploadFolder();
    }
    EXPECT_EQ(std::vector<std::string>{}, left);
    EXPECT_EQ("", floppy.getImageName(0));
}

TEST_F(FloppyResourceTest, UploadsNeedAFolderOfTheProgramsOwn)
{
    // Someone planted a link to a folder of theirs under the upload folder's name.
    root.mkdirs("/tmp");
    root.mkdirs("/elsewhere");
    // The link has to exist before startServer(), so that the server finds the name already taken.
    // Uploads are then answered with 500, and nothing may arrive in the folder behind the link.
    ASSERT_EQ(0, symlink(root.at("/elsewhere").c_str(), root.at("/tmp/qv_uploads").c_str()));
    startServer();
    std::string src = image("/data/game.st", 4096);
    EXPECT_EQ("HTTP/1.1 500 Server Error - could not save the upload\r\n\r\n",
              upload("/api/v1/floppy/0", {"file=@" + src}));
    EXPECT_FALSE(root.exists("/elsewhere/game.st"));
    EXPECT_EQ("", floppy.getImageName(0));
}

}   // namespace
