// quorvane-sim killed while it saves a floppy image the ST wrote to, then started
// again: the image is its old or its new version, never a mix, and no temporary
// file stays behind.
#include <gtest/gtest.h>

#include "core/Utils.h"
#include "tests/floppy/FloppyTestSupport.h"
#include "tests/support/CrashTries.h"
#include "tests/support/SimProgram.h"
#include "tests/support/TempRoot.h"

using namespace floppytest;

namespace {

enum class Kind { St, Msa, Zip };

const int kTrack = 5, kSide = 1, kSector = 3;

// One crash scenario per image kind: prepare() lays out the files, write() sends one sector, and
// the check methods compare what is on disk with the old and the new version.
class FloppySaveCrash : public CrashCase {
public:
    explicit FloppySaveCrash(Kind k) : kind(k)
    {
        oldImage = randomBytes(737280, 301);
        sectorData = randomBytes(512, 302);
        written = oldImage;
        // Sectors count from 1 and the sides of a track follow each other: ((5 * 2 + 1) * 9 + 3 -
        // 1) * 512 = 51712.
        size_t at = ((size_t)(kTrack * 2 + kSide) * 9 + kSector - 1) * 512;
        std::copy(sectorData.begin(), sectorData.end(), written.begin() + at);
    }

    std::vector<std::string> programArgs() const override { return {"ll3"}; }

    void prepare(const TempRoot& root) override
    {
        root.mkdirs("/mnt/usb");
        root.mkdirs("/qv/app/configdrive");
        root.mkdirs("/tmp/src");
        // Only the first call packs the image. Later ones write the stored bytes back, since
        // packing again could give a different file and the comparisons with oldFile need
        // identical bytes.
        if (!oldFile.empty()) {
            writeBytes(root.at(imageFile()), oldFile);   // the same bytes in every try
        } else if (kind == Kind::Zip) {
            writeBytes(root.at("/tmp/src/GAME.ST"), oldImage);
            runTool({"zip", "-q", "-j", root.at("/mnt/usb/game.zip"), root.at("/tmp/src/GAME.ST")});
        } else {
            writeBytes(root.at("/mnt/usb/game.st"), oldImage);
            if (kind == Kind::Msa) {
                runTool({"hmsa", root.at("/mnt/usb/game.st")});   // writes game.msa beside it
                // The raw source goes away, so that the MSA file is the only image in the folder.
                unlink(root.at("/mnt/usb/game.st").c_str());
            }
        }
        if (oldFile.empty()) {   // read by the tries running meanwhile: set once
            oldFile = readBytes(root.at(imageFile()));
        }
        root.writeFile("/qv/settings/FLOPPY_IMAGE_0", root.at(imageFile()));
    }

    bool ready(SimProgram& sim, const TempRoot& root) override
    {
        // Both log messages are needed: the image has to be loaded and its slot has to be the
        // current one. After that a track request must succeed too. The polling gives up after
        // 1000 * 20 ms, about 20 seconds.
        std::string loaded = "floppyEncoder_handleLoadFiles - image " + root.at(imageFile()) + " loaded";
        for (int i = 0; i < 1000; i++) {
            std::string log = root.readFile("/var/log/qv.log");
            if (log.find(loaded) != std::string::npos && log.find("Floppy image changed to 0") != std::string::npos) {
                return sim.request("tilka-track 0 0").rfind("ok ", 0) == 0;
            }
            Utils::sleepMs(20);
        }
        return false;
    }

    std::vector<std::string> watchedPaths(const TempRoot& root) const override
    {
        std::string dir, name;
        Utils::splitFilenameFromPath(root.at(savedFile()), dir, name);
        // The directory comes back with its trailing slash, which is cut off here; temporaryOf()
        // depends on that slash.
        return {root.at(savedFile()), temporaryOf(root), dir.substr(0, dir.size() - 1)};
    }

    int write(SimProgram& sim, const TempRoot&) override
    {
        // Returns the number of accepted writes, so a refused one counts as 0.
        std::string reply = sim.request("tilka-write " + std::to_string(kSide) + " " + std::to_string(kTrack) + " " +
                                        std::to_string(kSector) + " " + toHex(sectorData));
        return reply == "ok" ? 1 : 0;
    }

    // Saved: the file has changed and its temporary file is gone (renamed over it).
    bool settled(const TempRoot& root) override
    {
        // exists() takes a path relative to the root, so the root's prefix is stripped. Both
        // conditions are needed: before the save starts there is no temporary file either, and
        // only the changed content tells the two states apart.
        return !root.exists(temporaryOf(root).substr(root.path().size())) &&
               readBytes(root.at(savedFile())) != oldSaved();
    }

    void learnNewVersion(const TempRoot& root, std::vector<std::string>& failures) override
    {
        // The result of a complete save becomes the reference that checkFiles() accepts as the new
        // version.
        newFile = readBytes(root.at(savedFile()));
        // Plain images and the unpacked copy of an archive are saved raw, so they can be compared
        // byte for byte.
        if (kind != Kind::Msa) {
            if (newFile != written) {
                failures.push_back("the saved image is not the old one with the written sector");
            }
            return;
        }
        // The packed file as hmsa unpacks it.
        writeBytes(root.at("/tmp/src/check.msa"), newFile);
        runTool({"hmsa", root.at("/tmp/src/check.msa")});
        if (readBytes(root.at("/tmp/src/check.st")) != written) {
            failures.push_back("hmsa does not unpack the saved MSA file to the old image with the written sector");
        }
    }

    void checkFiles(const TempRoot& root, int, std::vector<std::string>& failures) override
    {
        Bytes now = readBytes(root.at(savedFile()));
        // Either version is fine after a kill; a truncated or partly written file equals neither.
        if (now != oldSaved() && now != newFile) {
            failures.push_back("the image is neither the old nor the new version (" + std::to_string(now.size()) +
                               " bytes)");
        }
        // Saving goes to the unpacked copy, so the archive must keep its bytes at all times.
        if (kind == Kind::Zip && readBytes(root.at("/mnt/usb/game.zip")) != oldFile) {
            failures.push_back("the ZIP file changed");
        }
    }

    void checkRestarted(SimProgram&, const TempRoot& root, int told, const FileSnapshot&,
                        std::vector<std::string>& failures) override
    {
        if (kind == Kind::Zip) {
            // Unpacked again from the archive, which kept the old image.
            if (readBytes(root.at(savedFile())) != oldImage) {
                // For an archive the written sector is expected to be gone after a restart, unlike
                // for the other kinds, where the new version may have survived.
                failures.push_back("the restarted program does not serve the archive's image");
            }
            return;
        }
        checkFiles(root, told, failures);
    }

private:
    std::string imageFile() const
    {
        return kind == Kind::Zip ? "/mnt/usb/game.zip" : kind == Kind::Msa ? "/mnt/usb/game.msa" : "/mnt/usb/game.st";
    }
    // Where the program saves: an archive's image is saved into its unpacked copy.
    std::string savedFile() const { return kind == Kind::Zip ? "/tmp/zipedfloppy/GAME.ST" : imageFile(); }
    // For an archive the old version is the unpacked image, not the ZIP file held in oldFile.
    const Bytes& oldSaved() const { return kind == Kind::Zip ? oldImage : oldFile; }
    std::string temporaryOf(const TempRoot& root) const
    {
        std::string dir, name;
        Utils::splitFilenameFromPath(root.at(savedFile()), dir, name);
        // The hidden name lies in the same directory as the image: game.st gives .game.st.qvsave.
        return dir + "." + name + ".qvsave";
    }

    Kind kind;
    // written is oldImage with sectorData placed at the chosen sector.
    Bytes oldImage, sectorData, written;
    Bytes oldFile;   // the image file as prepared
    Bytes newFile;   // the image file after a complete save
};

void run(Kind kind)
{
    // A new case for each kind, so its old and new versions are learned afresh.
    FloppySaveCrash c(kind);
    expectCrashTriesPassed(runCrashTries(c));
}

}  // namespace

TEST(FloppySaveCrash, StImage) { run(Kind::St); }
TEST(FloppySaveCrash, MsaImage) { run(Kind::Msa); }
TEST(FloppySaveCrash, ImageInAZipFile) { run(Kind::Zip); }
