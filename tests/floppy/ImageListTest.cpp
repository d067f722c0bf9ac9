/*
 * Runs the floppy image catalogue, its search and the lookup of the storage folder against a
 * temporary root directory and a fake download queue. The fixture publishes one ImageList,
 * ImageStorage and ImageSilo through the global shared object, because the list is given neither
 * of the others yet reports which images are stored or sit in a slot. A test first writes the CSV
 * file or attaches a drive, then searches, and reads the results by index as a fixed-size record,
 * as JSON or as an image name. The shared pointers and the TranslatedDisk singleton are reset
 * after each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/Settings.h"
#include "core/SharedObjects.h"
#include "drives/TranslatedDisk.h"
#include "floppy/FloppyEncoder.h"
#include "floppy/ImageList.h"
#include "floppy/ImageSilo.h"
#include "floppy/ImageStorage.h"
#include "tests/floppy/FakeDownloadQueue.h"
#include "tests/support/TempRoot.h"

namespace {

// Three of the nine data lines survive parsing: Disk12.zip, Second.st and Third.msa. The others
// are dropped for a checksum without 0x, empty games, a missing checksum field, an empty URL, or a
// URL whose last part is ".." or empty. The Disk12 line ends in CR LF, so it also shows that the
// CR does not reach the games text. Adding a valid line here changes the counts and indexes that
// the tests using writeList() expect.
const char* kCsv =
    "url,checksum,games\n"
    "http://files.example/a/b/Disk12.zip,0x1a2b,Game One,Other Game\r\n"
    "http://files.example/img/Second.st,0xff,\"Space\" Race\tDeluxe,Back\\Slash/Thing\n"
    "http://files.example/img/NoPrefix.st,1a2b,Skipped Game\n"
    "http://files.example/img/NoGames.st,0x10,\n"
    "http://files.example/img/NoChecksum.st\n"
    ",0x10,No Url\n"
    "http://files.example/img/..,0x10,Dot Dot\n"
    "http://files.example/img/,0x10,Empty Name\n"
    "http://files.example/img/Third.msa,0x0,Zelda\n";

class ImageListTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so the addresses stored in shared belong to
    // finished objects. The drive letters are in the settings before a test creates the
    // TranslatedDisk.
    ImageListTest()
    {
        initSharedObjectMutexes();
        Settings s;
        s.setChar("DRIVELETTER_FIRST", 'C');
        s.setChar("DRIVELETTER_SHARED", 'P');
        s.setChar("DRIVELETTER_CONFDRIVE", 'O');
        root.mkdirs("/mnt/sda1");
        shared.imageStorage = &storage;
        shared.imageSilo = &silo;
        shared.imageList = &list;
    }
    // This body runs before the members are destroyed, so shared holds no pointer to a dead
    // object. Deleting the singleton lets the next test start without a drive, which the first
    // check of StorageFolderOnUsbOrSharedDrive depends on.
    ~ImageListTest() override
    {
        shared.imageStorage = nullptr;
        shared.imageSilo = nullptr;
        shared.imageList = nullptr;
        TranslatedDisk::deleteInstance();
    }
    void writeList() { root.writeFile("/qv/app/imagelist.csv", kCsv); }
    // The constructor has already made /mnt/sda1 below the root. The singleton is released by the
    // fixture's destructor, so a caller must not delete the returned pointer.
    TranslatedDisk* usbDrive()
    {
        TranslatedDisk* td = TranslatedDisk::createInstance(nullptr, nullptr, nullptr);
        EXPECT_TRUE(td->attachToHostPath(root.at("/mnt/sda1"), TRANSLATED_DRIVE_USB, "/dev/sda1"));
        return td;
    }
    // Collects the text part of the current results in result order. Reading it as a C string
    // relies on the zero byte that ends the content field.
    std::vector<std::string> contents()
    {
        std::vector<std::string> out;
        uint8_t rec[ImageList::kRecordSize];
        for (int i = 0; i < list.getSearchResultsCount(); i++) {
            list.getResultByIndex(i, rec, 0);
            out.push_back(std::string((const char*)rec + ImageList::kRecContent));
        }
        return out;
    }

    // The order of declaration matters: root comes first because the silo's constructor writes its
    // blank image below it, and enc comes before silo because silo is built from it. Destruction
    // runs the other way, so the directory goes last.
    TempRoot root;
    FakeDownloadQueue queue;
    ImageList list;
    ImageStorage storage;
    FloppyEncoder enc;
    ImageSilo silo{enc};
};

}   // namespace

TEST_F(ImageListTest, ParsesListLines)
{
    writeList();
    ASSERT_TRUE(list.exists());
    ASSERT_TRUE(list.loadList());
    ASSERT_TRUE(list.isLoaded());
    const std::vector<ImageListItem>& images = list.getImages();
    ASSERT_EQ(3u, images.size());
    EXPECT_EQ("Disk12.zip", images[0].imageName);
    EXPECT_EQ("http://files.example/a/b/Disk12.zip", images[0].url);
    EXPECT_EQ(0x1A2B, images[0].checksum);
    // Games are stored in lower case, which is what lets a search ignore case. The image name and
    // the URL keep their case.
    EXPECT_EQ("game one,other game", images[0].games);
    EXPECT_EQ("Second.st", images[1].imageName);
    EXPECT_EQ(0xFF, images[1].checksum);
    // Double quotes turn into single quotes, while the tab, the backslash and the slash turn into
    // spaces. Commas stay, since they separate the games.
    EXPECT_EQ("'space' race deluxe,back slash thing", images[1].games);
    EXPECT_EQ("Third.msa", images[2].imageName);
    EXPECT_EQ("zelda", images[2].games);

    std::string url;
    EXPECT_TRUE(list.getUrlForImageName("Second.st", url));
    EXPECT_EQ("http://files.example/img/Second.st", url);
    // The lookup by name is case-sensitive, and a miss clears the URL left by the successful call
    // before it.
    EXPECT_FALSE(list.getUrlForImageName("second.st", url));
    EXPECT_TRUE(url.empty());
    // With the file in place, neither exists() nor loadList() asks for a download.
    EXPECT_TRUE(queue.taken().empty());
}

// Nothing calls loadList() here: search() loads the list when it is needed.
TEST_F(ImageListTest, SearchGivesOneResultPerHit)
{
    writeList();
    // A text of two or more letters gives one result per place where it occurs, with the game
    // around that place as content. "ace" occurs in both "space" and "race", so Second.st appears
    // twice with the same game. An empty or one-letter text gives one result per image with its
    // full games text. "skipped" finds nothing because its line was rejected by the parser.
    struct Case {
        const char* text;
        std::vector<std::string> contents;
        std::vector<std::string> names;
    } cases[] = {
        {"ga", {"game one", "other game"}, {"Disk12.zip", "Disk12.zip"}},
        {"GA", {"game one", "other game"}, {"Disk12.zip", "Disk12.zip"}},
        {"me", {"game one", "other game"}, {"Disk12.zip", "Disk12.zip"}},
        {"ace", {"'space' race deluxe", "'space' race deluxe"}, {"Second.st", "Second.st"}},
        {"slash", {"back slash thing"}, {"Second.st"}},
        {"e", {"game one,other game", "'space' race deluxe,back slash thing", "zelda"},
         {"Disk12.zip", "Second.st", "Third.msa"}},
        {"", {"game one,other game", "'space' race deluxe,back slash thing", "zelda"},
         {"Disk12.zip", "Second.st", "Third.msa"}},
        {"ga,ot", {}, {}},
        {"skipped", {}, {}},
    };
    for (const Case& c : cases) {
        list.search(c.text);
        EXPECT_EQ(c.contents, contents()) << c.text;
        std::vector<std::string> names;
        for (int i = 0; i < list.getSearchResultsCount(); i++) {
            std::string name;
            EXPECT_TRUE(list.getImageNameFromResultsIndex(i, name));
            names.push_back(name);
        }
        EXPECT_EQ(c.names, names) << c.text;
    }
    // An index outside the results, on either side, fails; the preset "x" shows that the name is
    // cleared as well.
    std::string name = "x";
    EXPECT_FALSE(list.getImageNameFromResultsIndex(99, name));
    EXPECT_TRUE(name.empty());
    EXPECT_FALSE(list.getImageNameFromResultsIndex(-1, name));
}

// The field runs between the commas on either side of the position. In "abc,def,ghi" the commas
// sit at 3 and 7, so position 5 gives characters 4 to 6, "def". A position past the end, such as
// 50 in "abc", gives the last field.
TEST_F(ImageListTest, FieldAroundPosition)
{
    struct Case {
        const char* text;
        int pos;
        const char* field;
    } cases[] = {
        {"", 0, ""},
        {"abc,def,ghi", 0, "abc"},
        {"abc,def,ghi", 2, "abc"},
        {"abc,def,ghi", 5, "def"},
        {"abc,def,ghi", 10, "ghi"},
        {"abc,def,ghi", 3, ""},    // on the comma itself
        {",abc", 2, ",abc"},   // position 0 is not a field start
        {",abc", 0, ""},
        {"abc", 50, "abc"},
    };
    for (const Case& c : cases) {
        // Preset text shows that the output is overwritten even when the field is empty.
        std::string out = "junk";
        ImageList::getFieldAroundPosition(c.text, out, c.pos);
        EXPECT_EQ(c.field, out) << c.text << " @" << c.pos;
    }
}

// A record holds five leading bytes, the name at 5 padded with spaces to 13 characters, and the
// content at 18 with a closing zero at 67, which makes 68 bytes. Code that reads records by offset
// depends on this layout.
TEST_F(ImageListTest, ResultRecordsAndJson)
{
    writeList();
    usbDrive();
    root.writeFile("/mnt/sda1/floppy_images/Disk12.msa", "image");
    // The list says Disk12.zip while the store and the slot hold Disk12.msa, so the match has to
    // disregard the extension.
    silo.add(1, "Disk12.msa", root.at("/mnt/sda1/floppy_images/Disk12.msa"), "", false);

    list.search("a");   // every image once
    ASSERT_EQ(3, list.getSearchResultsCount());
    uint8_t rec[ImageList::kRecordSize];

    list.getResultByIndex(0, rec, 0);   // in the store and in slot 1
    // Bytes 1 to 3 stand for slots 0 to 2: 2 where the slot holds the image, here slot 1, and 1 in
    // the other two. For an image that is not in the store they are 0, as in head1.
    const uint8_t head0[] = {0, 1, 2, 1, 1};
    EXPECT_EQ(0, memcmp(head0, rec, 5));
    EXPECT_EQ("Disk12.zip   ", std::string((const char*)rec + 5, 13));
    EXPECT_EQ("game one,other game", std::string((const char*)rec + 18));
    EXPECT_EQ(0, rec[67]);

    list.getResultByIndex(1, rec, 0);   // not in the store
    const uint8_t head1[] = {1, 0, 0, 0, 1};
    EXPECT_EQ(0, memcmp(head1, rec, 5));
    EXPECT_EQ("Second.st    ", std::string((const char*)rec + 5, 13));
    // 49 characters of content at most, then zeros
    EXPECT_EQ(std::string("'space' race deluxe,back slash thing").substr(0, 49), std::string((const char*)rec + 18));

    // Three results have indexes 0 to 2, so 3 is just past the end and the record comes back
    // zeroed instead of keeping the previous one. The JSON form writes nothing for the same index.
    list.getResultByIndex(3, rec, 0);
    EXPECT_EQ(std::vector<uint8_t>(68, 0), std::vector<uint8_t>(rec, rec + 68));

    std::ostringstream json;
    list.getResultByIndexJson(0, json);
    EXPECT_EQ("{ \"imageName\": \"Disk12.zip\",\"haveIt\": true, \"content\": \"game one,other game\"}", json.str());
    std::ostringstream json2;
    list.getResultByIndexJson(2, json2);
    EXPECT_EQ("{ \"imageName\": \"Third.msa\",\"haveIt\": false, \"content\": \"zelda\"}", json2.str());
    std::ostringstream none;
    list.getResultByIndexJson(3, none);
    EXPECT_TRUE(none.str().empty());
}

// Names and games come from the maker's service as they stand: the web page's
// JSON must hold them whatever they contain.
TEST_F(ImageListTest, JsonOfResultsEscapesWhatTheListHolds)
{
    root.writeFile("/qv/app/imagelist.csv",
                   "url,checksum,games\n"
                   "http://files.example/img/Back\\Slash.st,0x1,Game\x01One\n"
                   "http://files.example/img/Bell\x07.st,0x2,Ctrl\x1b[2J\n");
    ASSERT_TRUE(list.loadList());
    list.search("");
    ASSERT_EQ(2, list.getSearchResultsCount());
    std::ostringstream first, second;
    list.getResultByIndexJson(0, first);
    list.getResultByIndexJson(1, second);
    EXPECT_EQ("{ \"imageName\": \"Back\\\\Slash.st\",\"haveIt\": false, \"content\": \"game\\u0001one\"}", first.str());
    EXPECT_EQ("{ \"imageName\": \"Bell\\u0007.st\",\"haveIt\": false, \"content\": \"ctrl\\u001b[2j\"}", second.str());
}

TEST_F(ImageListTest, LongContentIsCut)
{
    // The 80 characters exceed the 49 that fit, and the 17-character name is cut to 12 plus a
    // space. The single letter x gives one result although it occurs 80 times.
    std::string games(80, 'x');
    root.writeFile("/qv/app/imagelist.csv", "h\nhttp://h/LongName12345.st,0x1," + games + "\n");
    list.search("x");
    ASSERT_EQ(1, list.getSearchResultsCount());
    uint8_t rec[ImageList::kRecordSize];
    list.getResultByIndex(0, rec, 0);
    EXPECT_EQ("LongName1234 ", std::string((const char*)rec + 5, 13));
    EXPECT_EQ(std::string(49, 'x'), std::string((const char*)rec + 18, 49));
    EXPECT_EQ(0, rec[67]);
}

// exists() is more than a query: when the file is missing it also queues the download. Calling it
// again while the download is pending must not queue a second one.
TEST_F(ImageListTest, MissingListIsDownloadedOnce)
{
    EXPECT_FALSE(list.exists());
    ASSERT_EQ(1u, queue.taken().size());
    EXPECT_EQ(std::string(kMakerServiceUrl) + "/quorvane/update/imagelist.csv", queue.taken()[0].srcUrl);
    EXPECT_EQ(root.at("/qv/app/"), queue.taken()[0].dstDir);
    EXPECT_EQ((uint32_t)DOWNLOAD_TYPE_IMAGE_LIST, queue.taken()[0].type);
    EXPECT_EQ(0, queue.taken()[0].checksum);

    queue.set(1, 0, 100);   // still on its way
    EXPECT_FALSE(list.exists());
    EXPECT_EQ(1u, queue.taken().size());
    // Searching without a file gives no results and leaves the list unloaded, so a later search
    // can still load it.
    list.search("game");
    EXPECT_EQ(0, list.getSearchResultsCount());
    EXPECT_FALSE(list.isLoaded());

    // Once the file has arrived, the next search picks it up without an explicit loadList().
    writeList();
    list.search("zelda");
    EXPECT_EQ(1, list.getSearchResultsCount());

    queue.set(0, 0, 100);
    // A refresh deletes the file, drops the loaded list together with its results, and requests a
    // new copy, which is the second entry in the queue.
    list.refreshList();
    EXPECT_FALSE(root.exists("/qv/app/imagelist.csv"));
    EXPECT_FALSE(list.isLoaded());
    EXPECT_EQ(0, list.getSearchResultsCount());
    EXPECT_EQ(2u, queue.taken().size());
}

// Marks are set by result index, so the search has to come first; "a" puts the three images at
// indexes 0 to 2.
TEST_F(ImageListTest, MarkedImages)
{
    writeList();
    list.search("a");
    list.markImage(2);
    list.markImage(1);
    list.markImage(1);   // toggled back
    std::string url, name;
    // Third.msa has checksum 0, so the start value -1 shows that the output was really written.
    int checksum = -1;
    ASSERT_TRUE(list.getFirstMarkedImage(url, checksum, name));
    EXPECT_EQ("Third.msa", name);
    EXPECT_EQ(0, checksum);
    // Fetching a marked image also removes its mark, so repeated calls work through the marks
    // until none is left and the name comes back empty.
    EXPECT_FALSE(list.getFirstMarkedImage(url, checksum, name));
    EXPECT_TRUE(name.empty());
}

TEST_F(ImageListTest, StorageFolderOnUsbOrSharedDrive)
{
    std::string path;
    EXPECT_FALSE(storage.getStoragePath(path));   // no translated drive at all

    // Separate ImageStorage objects are used because each remembers its own last answer; asking
    // the same one again after attaching a drive could return the old result.
    ImageStorage noDrive;
    TranslatedDisk* td = TranslatedDisk::createInstance(nullptr, nullptr, nullptr);
    EXPECT_FALSE(noDrive.doWeHaveStorate());

    ImageStorage onShared;
    root.mkdirs("/mnt/shared");
    ASSERT_TRUE(td->attachToHostPath(root.at("/mnt/shared"), TRANSLATED_DRIVE_SHARED, ""));
    ASSERT_TRUE(onShared.getStoragePath(path));
    EXPECT_EQ(root.at("/mnt/shared/floppy_images"), path);

    // The shared drive is still attached at this point, so this result shows that a USB drive is
    // preferred to it.
    ImageStorage onUsb;
    ASSERT_TRUE(td->attachToHostPath(root.at("/mnt/sda1"), TRANSLATED_DRIVE_USB, "/dev/sda1"));
    ASSERT_TRUE(onUsb.getStoragePath(path));
    EXPECT_EQ(root.at("/mnt/sda1/floppy_images"), path);
    EXPECT_TRUE(root.exists("/mnt/sda1/floppy_images"));

    // The answer holds for 3 s: a drive that went away is not looked up again.
    td->detachAll();
    EXPECT_TRUE(onUsb.doWeHaveStorate());
    EXPECT_TRUE(onUsb.getStoragePath(path));
    EXPECT_EQ(root.at("/mnt/sda1/floppy_images"), path);
    // and a failure is kept as long
    EXPECT_FALSE(noDrive.doWeHaveStorate());
}

TEST_F(ImageListTest, StorageFolderThatCannotBeCreated)
{
    // Writing x creates /mnt/file as a directory, so that the drive can be attached to it.
    root.writeFile("/mnt/file/x", "");
    TranslatedDisk* td = TranslatedDisk::createInstance(nullptr, nullptr, nullptr);
    ASSERT_TRUE(td->attachToHostPath(root.at("/mnt/file"), TRANSLATED_DRIVE_USB, "/dev/sdc1"));
    // Replace the drive root by a plain file: the folder cannot be made below it.
    std::filesystem::remove_all(root.at("/mnt/file"));
    root.writeFile("/mnt/file", "");
    std::string path;
    EXPECT_FALSE(storage.getStoragePath(path));
    EXPECT_TRUE(path.empty());
    std::string local;
    EXPECT_FALSE(storage.getImageLocalPath("Disk12.st", local));
    EXPECT_FALSE(storage.doWeHaveImage("Disk12.st"));
}

TEST_F(ImageListTest, LocalPathOfImages)
{
    usbDrive();
    root.writeFile("/mnt/sda1/floppy_images/Disk12.msa", "msa");
    root.writeFile("/mnt/sda1/floppy_images/Other.st", "st");
    root.writeFile("/mnt/sda1/floppy_images/Both.msa", "msa");
    root.writeFile("/mnt/sda1/floppy_images/Both.st", "st");
    root.writeFile("/mnt/sda1/floppy_images/Plain.st", "st");
    struct Case {
        const char* name;
        bool ok;
        const char* path;   // under the store
        bool have;
    } cases[] = {
        {"Disk12.zip", true, "Disk12.msa", true},
        {"Disk12.ZIP", true, "Disk12.msa", true},
        {"Other.zip", true, "Other.st", true},
        {"Both.zip", true, "Both.msa", true},
        {"Missing.zip", true, "Missing.zip", false},
        {"Plain.st", true, "Plain.st", true},
        {"Plain.msa", true, "Plain.msa", false},
        {"../Plain.st", false, "", false},
        {"..", false, "", false},
        {"", false, "", false},
    };
    for (const Case& c : cases) {
        std::string path;
        EXPECT_EQ(c.ok, storage.getImageLocalPath(c.name, path)) << c.name;
        EXPECT_EQ(c.ok ? root.at("/mnt/sda1/floppy_images/") + c.path : "", path) << c.name;
        EXPECT_EQ(c.have, storage.doWeHaveImage(c.name)) << c.name;
    }
}
