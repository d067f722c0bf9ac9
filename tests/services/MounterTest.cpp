/*
 * Runs the mount thread's code against a scratch root and a fake host, then compares the commands,
 * mount options and log text it produces with what is expected. A request goes into a static queue
 * through Mounter::add, the worker thread takes it, and the test polls the request's state until
 * it is done before it reads the recorded calls. The queue, the log level and the MountQueue hooks
 * are shared by the process, so the fixture sets them up before a test and undoes them after the
 * worker has been joined. Results and the mount table must be set on the fake host while the
 * worker is idle, because most of its fields have no lock.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandLineFlags.h"
#include "core/Flavour.h"
#include "core/MountQueue.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "drives/TranslatedDisk.h"
#include "services/Mounter.h"
#include "tests/support/RecordingHostSystem.h"
#include "tests/support/TempRoot.h"

namespace {

// The host as the mount thread sees it: a mount table the mount tool lists,
// results for the mount tool and the mount calls, and an optional gate that
// holds "ifconfig eth0 down" until the test opens it.
class FakeHost : public RecordingHostSystem {
public:
    // With pass left false, commands are recorded and the fake's files and results stand in for
    // the real ones; the zip test passes true so that its commands really run.
    explicit FakeHost(bool pass = false) : RecordingHostSystem(pass) {}

    int shell(const std::string& command) override
    {
        // Recording comes first, so a command held at the gate below is already in the list while
        // it waits.
        int r = RecordingHostSystem::shell(command);
        const std::string listing = "mount > ";
        // The output path is cut from the command itself: "mount > /x/list" leaves "/x/list", and
        // the prepared table is written there as if the tool had printed it.
        if (command.compare(0, listing.size(), listing) == 0) {
            FILE* f = fopen(command.substr(listing.size()).c_str(), "w");
            if (f) {
                fputs(mountTable.c_str(), f);
                fclose(f);
            }
        }
        if (command == "ifconfig eth0 down") {
            std::unique_lock<std::mutex> lock(gateMtx);
            // The predicate is tested before sleeping, so with the gate already open the thread
            // passes straight through, and a spurious wakeup does not let it out early.
            gateCond.wait(lock, [this] { return gateOpen; });
        }
        return r;
    }
    int runWithOutput(const std::vector<std::string>& argv, const std::string& out, const std::string& err) override
    {
        RecordingHostSystem::runWithOutput(argv, out, err);
        if (mountToolResult != 0) {
            // Append mode keeps the heading that is already in the error file; the failed device
            // mount test expects that heading followed by this line.
            FILE* f = fopen(err.c_str(), "a");
            if (f) {
                fputs("mount: wrong fs type\n", f);
                fclose(f);
            }
        }
        return mountToolResult;
    }
    int mount(const std::string& source, const std::string& target, const std::string& fsType, unsigned long flags,
              const std::string& data) override
    {
        RecordingHostSystem::mount(source, target, fsType, flags, data);
        mountFlags = flags;
        mountData = data;
        if (mountResult != 0) {
            // Set after the recording call, so nothing done there can replace it. It is the source
            // of the "Permission denied" text expected in mount.err.
            errno = EACCES;
        }
        return mountResult;
    }
    int umount(const std::string& target, int flags) override
    {
        RecordingHostSystem::umount(target, flags);
        if (umountResult != 0) {
            errno = EBUSY;
        }
        return umountResult;
    }
    void openGate()
    {
        std::lock_guard<std::mutex> lock(gateMtx);
        // Changed under the same mutex the waiting thread uses, so the change cannot fall between
        // its test of gateOpen and its sleep and be missed.
        gateOpen = true;
        gateCond.notify_all();
    }

    std::string mountTable;
    // Zero means success for the three results below; a test picks a non-zero value to drive the
    // failure path.
    int mountToolResult = 0;
    int mountResult = 0;
    int umountResult = 0;
    unsigned long mountFlags = 0;
    std::string mountData;
    std::mutex gateMtx;
    std::condition_variable gateCond;
    // Open by default, so a test that restarts eth0 without caring about the gate does not hang. A
    // test that closes it does so before the worker starts.
    bool gateOpen = true;
};

// Replaces the network check with a plain flag, so share mounts can be tested with the network up
// or down whatever the machine's real interfaces are doing. The real check stays reachable through
// a qualified call, which bypasses the override.
class TestMounter : public Mounter {
public:
    bool networkUp = true;
    bool realCheckIfUp(const char* name) { return Mounter::checkIfUp(name); }

protected:
    bool checkIfUp(const char*) override { return networkUp; }
};

// Fixture that owns the scratch root, the fake host and one worker thread running the mounter. The
// worker starts on the first runAction, so tests that need requests to stay queued simply never
// start it.
class MountThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Several tests search the log for messages, so the level is raised here and put back in
        // TearDown.
        flags.logLevel = LOG_DEBUG;
        // Restarts the ids at 1 and empties the table; tests that name ids such as 1, 2 or 11
        // depend on it.
        Mounter::resetState();
        Mounter::installHooks();
        // The uid 1000 and gid 1001 of "pi" differ on purpose in effect: the expected CIFS options
        // would not match if the two were swapped.
        root.writeFile("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\npi:x:1000:1001::/home/pi:/bin/sh\n");
    }
    void TearDown() override
    {
        // Must come first: the worker uses mounter, host and root, and destroying a std::thread
        // that is still joinable ends the whole process.
        stopThread();
        MountQueue::setHandlers(nullptr, nullptr);
        flags.logLevel = LOG_ERROR;
    }

    void startThread()
    {
        worker = std::thread([this] { mounter.run(); });
    }
    void stopThread()
    {
        // Harmless when no worker was started, since the join is guarded. With a worker, the stop
        // has to precede the join or the join would wait for a loop that does not end.
        Mounter::stop();
        if (worker.joinable()) {
            worker.join();
        }
    }
    static bool waitForState(int32_t id, int state)
    {
        // Polls up to 2000 times with 10 ms pauses, so it gives up after about 20 seconds. An id
        // that is not in the table also reads as done, so waiting for MOUNT_STATE_DONE tells
        // something only about an id that was really queued.
        for (int i = 0; i < 2000; i++) {
            if (Mounter::getActionState(id) == state) {
                return true;
            }
            Utils::sleepMs(10);
        }
        return false;
    }
    // Queues the request and waits until the thread has finished it.
    void runAction(MountRequest r)
    {
        // Later actions in the same test reuse the running worker.
        if (!worker.joinable()) {
            startThread();
        }
        // The request was passed by value, so the id that add writes into it stays in this copy
        // and the caller can queue its own request again unchanged.
        int32_t id = Mounter::add(r);
        // A fatal assertion leaves only this helper; the calling test carries on with the failure
        // recorded.
        ASSERT_TRUE(waitForState(id, MOUNT_STATE_DONE));
    }
    std::string log() const { return root.readFile("/var/log/qv.log"); }
    std::vector<std::string> mountCalls() const
    {
        std::vector<std::string> out;
        for (const std::string& c : host.commands()) {
            // Drops the table listings, which have the 8-character prefix "mount > ", and keeps
            // real mounts such as "mount -v /dev/sda1 ...".
            if (c.compare(0, 8, "mount > ") != 0) {
                out.push_back(c);
            }
        }
        return out;
    }
    static MountRequest deviceMount(const std::string& device, const std::string& dir)
    {
        MountRequest r;
        r.action = MOUNT_ACTION_MOUNT;
        r.deviceNotShared = true;
        r.devicePath = device;
        r.mountDir = dir;
        return r;
    }
    // Not static like deviceMount, because the target directory depends on the scratch root. The
    // host parameter hides the fixture's member of the same name.
    MountRequest shareMount(bool nfs, const char* host, const char* dir, const char* user, const char* pass) const
    {
        MountRequest r;
        r.action = MOUNT_ACTION_MOUNT;
        r.sharedParams = {host, dir, nfs, user, pass};
        r.mountDir = root.at("/mnt/shared");
        return r;
    }

    // Declared first, so it is built before the host and mounter and destroyed after them.
    TempRoot root;
    FakeHost host;
    TestMounter mounter;
    std::thread worker;
};

}  // namespace

TEST_F(MountThread, IdsRunFromOneAndTheTableKeepsTheLastTen)
{
    // No worker runs in this test, so nothing takes the requests and their queued state stays put
    // for the checks.
    MountRequest r;
    r.action = MOUNT_ACTION_SYNC;
    EXPECT_EQ(1, Mounter::add(r));
    EXPECT_EQ(1, r.actionId);
    // Ids 2 to 11 bring the total to eleven requests for ten entries, which pushes out id 1 alone.
    for (int i = 2; i <= 11; i++) {
        EXPECT_EQ(i, Mounter::add(r));
    }
    EXPECT_EQ(MOUNT_STATE_DONE, Mounter::getActionState(1));   // entry 0 reused by id 11
    EXPECT_EQ(MOUNT_STATE_QUEUED, Mounter::getActionState(2));
    EXPECT_EQ(MOUNT_STATE_QUEUED, Mounter::getActionState(11));
    // Id 12 was not issued. Like the displaced id 1 it is unknown to the table, and unknown ids
    // count as done, so a caller waiting on an old id is not stuck.
    EXPECT_EQ(MOUNT_STATE_DONE, Mounter::getActionState(12));
}

TEST_F(MountThread, StopDropsQueuedRequests)
{
    MountRequest r;
    r.action = MOUNT_ACTION_RESTART_ETH0;
    Mounter::add(r);
    Mounter::add(r);
    Mounter::stop();
    // Called on the test's own thread after the stop. Had a queued restart been carried out, its
    // ifconfig commands would show up in the list checked next.
    mounter.run();   // returns at once
    EXPECT_TRUE(host.commands().empty());
}

TEST_F(MountThread, QueuedThenRunningThenDone)
{
    // With the gate closed, the first request stays in "ifconfig eth0 down", which makes the
    // otherwise brief running state visible and keeps the second request waiting behind it.
    host.gateOpen = false;
    startThread();
    MountRequest eth0;
    eth0.action = MOUNT_ACTION_RESTART_ETH0;
    int32_t first = Mounter::add(eth0);
    MountRequest unknown;
    unknown.action = 77;   // taken, marked done, does nothing
    int32_t second = Mounter::add(unknown);

    ASSERT_TRUE(waitForState(first, MOUNT_STATE_RUNNING));
    EXPECT_EQ(MOUNT_STATE_QUEUED, Mounter::getActionState(second));
    host.openGate();
    ASSERT_TRUE(waitForState(first, MOUNT_STATE_DONE));
    ASSERT_TRUE(waitForState(second, MOUNT_STATE_DONE));
    // Only the eth0 restart left commands, so the unknown action was finished without running
    // anything.
    EXPECT_EQ((std::vector<std::string>{"ifconfig eth0 down", "ifconfig eth0 up"}), host.commands());
}

TEST_F(MountThread, DeviceMounts)
{
    const std::string dir = root.at("/mnt/sda1");
    const std::string mountTool = "mount -v /dev/sda1 " + dir;
    // Each row gives the mount table to list, the result of umount, and the commands expected in
    // order. A directory held by another device is unmounted first, and when that fails the mount
    // tool is not called.
    struct Case {
        const char* name;
        std::string table;
        int umountResult;
        std::vector<std::string> calls;
    } cases[] = {
        {"fresh", "", 0, {mountTool}},
        // also a substring match: /dev/sda1 inside /dev/sda10
        {"already mounted", "/dev/sda10 on /mnt/x type vfat (rw)\n", 0, {}},
        {"dir in use", "/dev/sdb1 on " + dir + " type vfat (rw)\n", 0, {"umount " + dir, mountTool}},
        {"dir busy", "/dev/sdb1 on " + dir + " type vfat (rw)\n", -1, {"umount " + dir}},
    };
    for (const Case& c : cases) {
        // Clears the calls of the previous row; the worker and the directory carry over from row
        // to row.
        host.clear();
        host.mountTable = c.table;
        host.umountResult = c.umountResult;
        runAction(deviceMount("/dev/sda1", dir));
        EXPECT_EQ(c.calls, mountCalls()) << c.name;
    }
    EXPECT_TRUE(root.exists("/mnt/sda1"));
    // This message comes from the last row, where umount returns -1.
    EXPECT_NE(std::string::npos, log().find("Mounter::mount - Mount dir " + dir + " is busy, and unmount failed"));
}

TEST_F(MountThread, FailedDeviceMountLeavesItsLogsInTheMountDir)
{
    // The fake returns this value and adds its own line to the error file. It writes nothing to
    // the output file, so mount.log is expected to hold just its heading.
    host.mountToolResult = 32;
    runAction(deviceMount("/dev/sda1", root.at("/mnt/sda1")));
    EXPECT_EQ("Mount log file: \n", root.readFile("/mnt/sda1/mount.log"));
    EXPECT_EQ("Mount error file: \nmount: wrong fs type\n", root.readFile("/mnt/sda1/mount.err"));
    EXPECT_FALSE(root.exists("/tmp/mount.log"));
    std::string l = log();
    EXPECT_NE(std::string::npos, l.find("Mounter::mount - mount failed. (mount dir: " + root.at("/mnt/sda1")));
    EXPECT_NE(std::string::npos, l.find("mount: wrong fs type"));   // copied into the log
}

TEST_F(MountThread, ShareSourcesAndOptions)
{
    const std::string dir = root.at("/mnt/shared");
    // A path with or without a leading slash gives the same source form: "share" and "/share" both
    // become //nas/share. An empty user becomes "guest" for CIFS but adds no username for NFS, and
    // an empty password adds no password option.
    struct Case {
        bool nfs;
        const char* host;
        const char* path;
        const char* user;
        const char* pass;
        std::string call;
        std::string options;
    } cases[] = {
        {false, "nas", "share", "", "", "mount cifs //nas/share " + dir,
         "gid=1001,forcegid,uid=1000,forceuid,username=guest,_netdev"},
        {false, "nas", "/share", "bob", "pw", "mount cifs //nas/share " + dir,
         "gid=1001,forcegid,uid=1000,forceuid,username=bob,password=pw,_netdev"},
        {true, "10.0.0.2/", "export", "", "", "mount nfs 10.0.0.2:/export " + dir, "nolock,addr=10.0.0.2/"},
        {true, "nas", "/export", "bob", "", "mount nfs nas:/export " + dir, "nolock,addr=nas,username=bob"},
    };
    for (const Case& c : cases) {
        host.clear();
        runAction(shareMount(c.nfs, c.host, c.path, c.user, c.pass));
        EXPECT_EQ(std::vector<std::string>{c.call}, mountCalls()) << c.options;
        EXPECT_EQ(c.options, host.mountData);
        // The same flags are expected for both file systems and with or without a user.
        EXPECT_EQ(0xC0ED0408UL, host.mountFlags);
    }
}

TEST_F(MountThread, NfsWaitsForTheNetworkCifsTriesAnyway)
{
    mounter.networkUp = false;
    root.mkdirs("/mnt/shared");   // the file goes where the drive shows it; the dir is not created
    runAction(shareMount(true, "nas", "/export", "", ""));
    EXPECT_TRUE(mountCalls().empty());
    EXPECT_EQ("mount() not done - awaiting network.\r\n", root.readFile("/mnt/shared/mount.err"));

    // No clear is needed before this: the NFS attempt made no call, so the list holds the CIFS
    // mount alone.
    runAction(shareMount(false, "nas", "share", "", ""));
    EXPECT_EQ(std::vector<std::string>{"mount cifs //nas/share " + root.at("/mnt/shared")}, mountCalls());
}

TEST_F(MountThread, FailedShareMountNeverShowsThePassword)
{
    host.mountResult = -1;
    // The stars replace the password in text meant for people. The mount call itself still gets
    // the real one, as the "password=pw" row of ShareSourcesAndOptions shows.
    runAction(shareMount(false, "nas", "share", "bob", "s3cret!"));
    std::string err = root.readFile("/mnt/shared/mount.err");
    // Position 0 means the file begins with the reason; the source, type and masked options follow
    // it.
    EXPECT_EQ(0u, err.find("mount() failed : Permission denied\r\n\r\n"));
    EXPECT_NE(std::string::npos, err.find("source : '//nas/share'\r\n"));
    EXPECT_NE(std::string::npos, err.find("type   : 'cifs'\r\n"));
    EXPECT_NE(std::string::npos, err.find(",username=bob,password=*******,_netdev'\r\n"));
    std::string l = log();
    EXPECT_NE(std::string::npos, l.find("options='gid=1001,forcegid,uid=1000,forceuid,username=bob,password=*******"));
    EXPECT_EQ(std::string::npos, l.find("s3cret!"));
    EXPECT_EQ(std::string::npos, err.find("s3cret!"));
}

TEST_F(MountThread, CifsNeedsTheLocalAccount)
{
    // Overwrites the account file from SetUp, leaving no "pi" line to take the uid and gid from,
    // so the mount is given up before the mount call.
    root.writeFile("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    runAction(shareMount(false, "nas", "share", "", ""));
    EXPECT_TRUE(mountCalls().empty());
    EXPECT_NE(std::string::npos, log().find("couldn't get uid and gid for user 'pi'"));
}

TEST_F(MountThread, UnmountOnlyWhatIsMounted)
{
    const std::string dir = root.at("/mnt/sda1");
    MountRequest r;
    r.action = MOUNT_ACTION_UMOUNT;
    r.mountDir = dir;
    // The table is still empty here, so the directory is not listed and umount must not be called.
    runAction(r);
    EXPECT_TRUE(mountCalls().empty());

    host.mountTable = "/dev/sda1 on " + dir + " type vfat (rw)\n";
    runAction(r);
    EXPECT_EQ(std::vector<std::string>{"umount " + dir}, mountCalls());
    EXPECT_NE(std::string::npos, log().find("Mounter::sync - filesystem sync done"));   // sync before umount
}

TEST_F(MountThread, ZipFolderIsEmptiedAndFilledByUnzip)
{
    FakeHost real(true);   // rm, mkdir and unzip really run inside the root
    root.writeFile("/tmp/src/GAMES/README.TXT", "hello");
    // Goes through plain system(), so it is not in the recorded commands. The archive lands in
    // /tmp/games.zip with its entries under GAMES/, which is why the file reappears in
    // zipdir0/GAMES.
    ASSERT_EQ(0, system(("cd '" + root.at("/tmp/src") + "' && zip -qr ../games.zip GAMES").c_str()));
    // A leftover from an earlier archive; its absence afterwards shows that the folder was emptied
    // and not just written over.
    root.writeFile("/tmp/zipdir0/OLD.TXT", "stale");

    MountRequest r;
    r.action = MOUNT_ACTION_MOUNT_ZIP;
    r.devicePath = root.at("/tmp/games.zip");
    r.mountDir = root.at("/tmp/zipdir0");
    runAction(r);
    EXPECT_EQ("hello", root.readFile("/tmp/zipdir0/GAMES/README.TXT"));
    EXPECT_FALSE(root.exists("/tmp/zipdir0/OLD.TXT"));
    EXPECT_EQ((std::vector<std::string>{"rm -rf " + r.mountDir, "mkdir -p " + r.mountDir,
                                        "unzip -o " + r.devicePath + " -d " + r.mountDir}),
              real.commands());

    real.clear();
    r.mountDir = "-rf";   // not a path: nothing runs
    runAction(r);
    EXPECT_TRUE(real.commands().empty());
}

TEST_F(MountThread, NetworkRestarts)
{
    // The commands are compared as whole strings, so the runs of spaces before the redirections
    // matter.
    const std::string dump = "ifconfig -a | grep wlan0 > " + root.at("/tmp/wlan0dump.txt");
    const std::string ps = std::string(flavour::isYocto ? "ps" : "ps -A") +
                           " | grep 'wpa_supplicant' | grep -v 'grep' | wc -l > " + root.at("/tmp/wpasupplicantcount");
    const std::string down = flavour::isYocto ? "ifconfig wlan0 down > /dev/null 2> /dev/null"
                                              : "ifdown wlan0        > /dev/null 2> /dev/null";
    const std::string terminate = "wpa_cli terminate       > /dev/null 2> /dev/null";
    // The three expected lists share the dump and the "down" step. Only the enabled paths go on to
    // count wpa_supplicant processes, and a count of 0 adds the command that starts one.
    std::vector<std::string> disabled, running, starting;
    if (flavour::isYocto) {
        disabled = {dump, down, "killall -9 wifisuper.sh > /dev/null 2> /dev/null",
                    "ifconfig wlan0 down     > /dev/null 2> /dev/null", terminate};
        running = {dump, down, ps, "wpa_cli reconfigure", "ifconfig wlan0 up"};
        starting = {dump, down, ps, root.at("/qv/wifisuper.sh") + " & > /dev/null 2> /dev/null", "wpa_cli reconfigure",
                    "ifconfig wlan0 up"};
    } else {
        disabled = {dump, down, "ifdown wlan0            > /dev/null 2> /dev/null", terminate};
        running = {dump, down, ps, "ifup wlan0"};
        starting = {dump, down, ps, "wpa_supplicant -B -iwlan0 -c" + root.at("/etc/wpa_supplicant/wpa_supplicant.conf"),
                    "ifup wlan0"};
    }
    struct Case {
        const char* name;
        const char* wlanDump;   // null: no file
        bool wifiEnabled;
        const char* wpaCount;
        std::vector<std::string> commands;
    } cases[] = {
        {"no adapter", nullptr, true, "0", {dump}},
        {"empty dump", "", true, "0", {dump}},
        {"disabled", "wlan0: flags=4099<UP>\n", false, "1", disabled},
        {"enabled, running", "wlan0: flags=4099<UP>\n", true, "1", running},
        {"enabled, not running", "wlan0: flags=4099<UP>\n", true, "0", starting},
    };
    for (const Case& c : cases) {
        host.clear();
        // Commands are only recorded here, so the files they would write must be supplied.
        // Removing the old dump keeps the previous row's adapter from leaking into a row that has
        // none.
        unlink(root.at("/tmp/wlan0dump.txt").c_str());
        if (c.wlanDump) {
            root.writeFile("/tmp/wlan0dump.txt", c.wlanDump);
        }
        root.writeFile("/tmp/wpasupplicantcount", c.wpaCount);
        // Stored before the request is queued, because the worker decides between the disabled and
        // enabled paths while it handles it.
        Settings().setBool("WIFI_ENABLED", c.wifiEnabled);
        MountRequest r;
        r.action = MOUNT_ACTION_RESTART_WLAN0;
        runAction(r);
        EXPECT_EQ(c.commands, host.commands()) << c.name;
    }
}

TEST_F(MountThread, InterfaceFlags)
{
    // Asks the machine itself, not the fake: the loopback interface must be up, and a name that
    // does not exist must give false and not an error.
    EXPECT_TRUE(mounter.realCheckIfUp("lo"));
    EXPECT_FALSE(mounter.realCheckIfUp("nosuch0"));
}

// The core's sync request and the translated drive's share mount reach this queue.
TEST_F(MountThread, CoreAndTranslatedDriveRequestsArrive)
{
    startThread();
    // Takes id 1; the share mount queued while the translated drive is created takes id 2.
    Utils::forceSync();
    // The share settings have to be stored before createInstance, since the mount request is built
    // from them.
    Settings s;
    s.setChar("DRIVELETTER_SHARED", 'P');
    s.setBool("SHARED_ENABLED", true);
    s.setBool("SHARED_NFS_NOT_SAMBA", false);
    s.setString("SHARED_ADDRESS", "192.168.1.5");
    s.setString("SHARED_PATH", "atari");
    s.setString("SHARED_USERNAME", "bob");
    s.setString("SHARED_PASSWORD", "pw");
    root.mkdirs("/tmp/configdrive");
    TranslatedDisk::createInstance(nullptr, nullptr, nullptr);
    TranslatedDisk::deleteInstance();

    // Requests are handled in order, so once id 2 is done id 1 must be too. The recorded mount
    // call below is what proves that id 2 was really queued.
    ASSERT_TRUE(waitForState(2, MOUNT_STATE_DONE));
    EXPECT_EQ(MOUNT_STATE_DONE, MountQueue::getActionState(1));
    EXPECT_EQ(std::vector<std::string>{"mount cifs //192.168.1.5/atari " + root.at("/mnt/shared")}, mountCalls());
    EXPECT_EQ("gid=1001,forcegid,uid=1000,forceuid,username=bob,password=pw,_netdev", host.mountData);
    EXPECT_NE(std::string::npos, log().find("Mounter::sync - filesystem sync done"));
}
