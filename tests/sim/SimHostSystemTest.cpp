/*
 * Checks the three layers that decide what a simulated host may really execute. The parser splits
 * a command line into simple commands with words and redirections, the policy judges whether a
 * line or an argument list stays inside the root, and the simulated host runs what is allowed and
 * records the rest as done. The policy is tried without executing anything, on paths that include
 * a link leading out of the root. The last test does execute commands, so fake machine tools are
 * set up before its first call.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "core/Debug.h"
#include "core/HostSystem.h"
#include "core/PathRoot.h"
#include "sim/HostActionPolicy.h"
#include "sim/ShellCommandLine.h"
#include "sim/SimHostSystem.h"
#include "tests/support/FakeMachineTools.h"
#include "tests/support/RecordingHostSystem.h"
#include "tests/support/TempRoot.h"

namespace {

// The angle brackets keep word borders visible: the two words "b c" and "d" give <b c><d>, which
// differs from <b><c d>.
std::string join(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& x : v) {
        s += "<" + x + ">";
    }
    return s;
}

}  // namespace

// The parser's result is judged by position: each simple command carries its own words and
// redirections, and quotes are gone from the word text.
TEST(ShellCommandLine, SplitsWordsRedirectionsAndCommandsAsTheShellDoes)
{
    std::vector<ShellSimpleCommand> c;
    ASSERT_TRUE(ShellCommandLine::parse("a 'b c' \"d \\\"e\" f\\ g 2>/dev/null >> out <in; x >&2 | y && z 2 >k", c));
    // The separators ; | and && each end a simple command, so this line gives four: a, x, y and z.
    ASSERT_EQ(4u, c.size());
    std::vector<std::string> words;
    for (const ShellWord& w : c[0].words) {
        words.push_back(w.text);
    }
    EXPECT_EQ("<a><b c><d \"e><f g>", join(words));
    ASSERT_EQ(3u, c[0].redirections.size());
    EXPECT_TRUE(c[0].redirections[0].output);
    EXPECT_EQ("/dev/null", c[0].redirections[0].target.text);
    EXPECT_TRUE(c[0].redirections[1].output);
    EXPECT_EQ("out", c[0].redirections[1].target.text);
    EXPECT_FALSE(c[0].redirections[2].output);
    // In ">&2" the target is a descriptor and not a file, and it must be told apart because no
    // path is written.
    ASSERT_EQ(1u, c[1].redirections.size());
    EXPECT_TRUE(c[1].redirections[0].toDescriptor);
    EXPECT_EQ(2u, c[3].words.size());   // "2 >k": the 2 is a word
    EXPECT_EQ("k", c[3].redirections[0].target.text);

    ASSERT_TRUE(ShellCommandLine::parse("cp -r '/r oot'/a/* /b", c));
    EXPECT_EQ("/r oot/a/*", c[0].words[2].text);
    // The position counts in the unquoted text: "/r oot" is 6 characters and "/a/" is 3, so the
    // star stands at index 9. The quotes before it do not count.
    EXPECT_EQ(9u, c[0].words[2].globAt);
    EXPECT_EQ(std::string::npos, c[0].words[3].globAt);
    ASSERT_TRUE(ShellCommandLine::parse("ls '*'", c));
    EXPECT_EQ(std::string::npos, c[0].words[1].globAt);   // quoted: no pattern
}

// Which command lines may run on a developer's machine, and which are simulated.
TEST(HostActionPolicy, RunsWhatStaysInTheRootAndSimulatesTheRest)
{
    // The space in the root's name makes quoting matter: a path pasted in without it falls apart
    // into two words, and the second is no longer inside the root.
    TempRoot root("x y");
    root.mkdirs("/tmp/zipdir0");
    root.mkdirs("/mnt");
    std::string outside = root.scratch() + "/outside";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    // A path through this link looks as if it were inside the root but leads out of it, so
    // comparing path prefixes is not enough for the rows that use it.
    ASSERT_EQ(0, symlink(outside.c_str(), root.at("/mnt/away").c_str()));
    auto w = [&](const std::string& p) { return PathRoot::applyAsShellWord(p); };
    HostActionPolicy policy(root.path());

    struct Case {
        std::string line;
        bool runs;
    };
    // Each row is a full command line and whether it may run. A line runs only if each of its
    // commands may, and a form that cannot be judged with certainty is simulated. The same pattern
    // can go either way by command: /mnt/a* matches the link out, which rm merely removes, while
    // chmod, touch, cp and mv would reach through it to the folder outside. Option spellings
    // matter as well, because -t/etc, -rt /etc and --target=/etc all name the same destination.
    const std::vector<Case> cases = {
        // What the program itself runs.
        {"rm -rf " + w("/tmp/configdrive"), true},
        {"mkdir " + w("/tmp/configdrive"), true},
        {"cp -r " + w("/qv/app/configdrive") + "/* " + w("/tmp/configdrive"), true},
        {"rm -f " + w("/qv/settings") + "/*", true},
        {"sync", true},
        {"cat " + w("/proc/cpuinfo") + " | grep 'Serial' | tr -d ' ' | awk -F ':' '{print $2}' > " +
             w("/tmp/rpiserial.txt"), true},
        {w("/bin/dmesg") + " | grep 'Machine model' | awk -F 'model: ' '{print $2}' > " + w("/tmp/rpimodel.txt"), true},
        {"mount > " + w("/tmp/mounts.txt"), true},
        {"ifconfig -a | grep wlan0 > " + w("/tmp/wlan0.txt"), true},
        {"ps -A | grep 'wpa_supplicant' | grep -v 'grep' | wc -l > " + w("/tmp/wpasupplicantcount"), true},
        {"chmod 755 " + w("/qv/app/shellscripts/copynewscripts.sh"), true},
        {"reset", true},
        {"reboot", false},
        {"ifconfig eth0 down", false},
        {"ifconfig wlan0 down > /dev/null 2> /dev/null", false},
        {"ifdown wlan0        > /dev/null 2> /dev/null", false},
        {"ifup wlan0", false},
        {"wpa_cli reconfigure", false},
        {"wpa_supplicant -B -iwlan0 -c" + w("/etc/wpa_supplicant/wpa_supplicant.conf"), false},
        {"killall -9 wifisuper.sh > /dev/null 2> /dev/null", false},
        {w("/qv/wifisuper.sh") + " & > /dev/null 2> /dev/null", false},
        {w("/qv/update/check_for_update.sh") + " &", false},
        {w("/qv/app/shellscripts/copynewscripts.sh") + " ", false},
        // Machine changes under other names.
        {"shutdown -h now", false},
        {"ip link set eth0 down", false},
        {"dhcpcd -n eth0", false},
        {"systemctl restart networking", false},
        {"service networking restart", false},
        {"date -s '2020-01-01 10:00'", false},
        {"hwclock -w", false},
        {"mount -t vfat /dev/sda1 " + w("/mnt/sda1"), false},
        {"umount " + w("/mnt/sda1"), false},
        {"dmesg -c", false},
        // Chains: one machine change is enough.
        {"rm -rf " + w("/tmp/x") + "; reboot", false},
        {"sync && reboot", false},
        {"true || reboot", false},
        {"rm -rf " + w("/tmp/x") + "\nreboot", false},
        {"cat " + w("/tmp/x") + " | sh", false},
        // Paths out of the root.
        {"rm -rf " + outside, false},
        {"rm -rf " + root.path() + " y/tmp/configdrive", false},   // the unquoted root is two words
        {"rm -rf " + w("/tmp") + "/../../x", false},
        {"rm -rf " + w("/mnt/away") + "/*", false},
        {"rm -rf " + w("/mnt") + "/a*/x", false},   // the pattern matches the link out
        {"rm -rf " + w("/mnt") + "/a*", true},        // rm takes the link, not where it leads
        {"chmod 777 " + w("/mnt") + "/a*", false},
        {"touch " + w("/mnt") + "/a*", false},
        {"cp " + w("/tmp/x") + " " + w("/mnt") + "/a*", false},
        {"mv " + w("/tmp/x") + " " + w("/mnt") + "/a*", false},
        {"mv " + w("/tmp") + "/x* " + w("/tmp/y"), true},
        {"unzip -o " + w("/tmp/a.zip") + " -d " + w("/mnt") + "/a*", false},
        {"rm -rf " + w("/tmp") + "/.*", false},
        {"cp -r " + w("/tmp/zipdir0") + " /etc", false},
        {"cp -r -t /etc " + w("/tmp/zipdir0") + " " + w("/tmp/x"), false},
        {"cp -rt /etc " + w("/tmp/zipdir0") + " " + w("/tmp/x"), false},
        {"cp -t/etc " + w("/tmp/zipdir0") + " " + w("/tmp/x"), false},
        {"cp --target=/etc " + w("/tmp/zipdir0") + " " + w("/tmp/x"), false},
        {"ln -st /etc " + w("/tmp/zipdir0") + " " + w("/tmp/x"), false},
        {"mv -t/etc " + w("/tmp/x"), false},
        {"mv --target-directory=/etc " + w("/tmp/x"), false},
        {"mv " + w("/tmp/x") + " " + w("/tmp/y"), true},
        {"cp -a " + w("/tmp/zipdir0") + " " + w("/tmp/y"), true},
        {"echo x > /etc/passwd", false},
        {"cat " + w("/tmp/x") + " >> " + outside + "/log", false},
        {"rm -rf relative/dir", false},
        {"unzip -o " + w("/tmp/a.zip"), false},
        {"unzip -o " + w("/tmp/a.zip") + " -d " + outside, false},
        {"unzip -o " + w("/tmp/a.zip") + " -d " + w("/tmp/zipdir0"), true},
        {"unzip -o -: " + w("/tmp/a.zip") + " -d " + w("/tmp/zipdir0"), false},
        {outside + "/rm -rf " + w("/tmp/x"), false},
        // What cannot be read for sure.
        {"rm -rf $HOME", false},
        {"rm -rf `pwd`", false},
        {"rm -rf \"$(pwd)\"", false},
        {"X=1 rm -rf " + w("/tmp/x"), false},
        {"(reboot)", false},
        {"{ reboot; }", false},
        {"if true; then reboot; fi", false},
        {"rm -rf " + w("/tmp/x") + " # gone", false},
        {"cat <<EOF", false},
        {"rm -rf 'unterminated", false},
        {"echo ~", false},
        {"rm -rf " + w("/tmp") + "/{..,x}/etc", false},   // bash as /bin/sh: /tmp/../etc
        {"awk 'BEGIN{system(\"reboot\")}'", false},
        {"awk -f " + w("/tmp/prog.awk") + " " + w("/tmp/x"), false},
        {"awk -i inplace '{print}' /etc/passwd", false},
        {"awk '@include \"inplace\"; {print}' /etc/passwd", false},
        {"awk -v n=2 -F: '{print $n}' " + w("/tmp/x"), true},
        {"eval reboot", false},
        {"sudo reboot", false},
        {"env reboot", false},
        {"", true},
    };
    // The policy is only asked and no line is executed, so rows such as reboot are harmless to
    // list. The line is printed on a mismatch to tell the rows apart.
    for (const Case& c : cases) {
        EXPECT_EQ(c.runs, policy.commandLineMayRun(c.line)) << c.line;
    }

    // Programs started without a shell.
    struct ArgvCase {
        // These words reach the program as they are, with no shell to split, expand or redirect
        // them, which is why the paths below come from root.at without quoting.
        std::vector<std::string> argv;
        bool runs;
    };
    // Reading from outside the root is allowed, as the zip under /media shows, while writing there
    // is not. For ffmpeg the outputs decide: "-" is standard output, but one extra output file in
    // /tmp or a -report option is enough for a refusal. An empty list names no program and is
    // refused, whereas the empty command line above may run because it does nothing.
    const std::vector<ArgvCase> argvCases = {
        {{"rm", "-rf", root.at("/tmp/zipedfloppy")}, true},
        {{"mkdir", "-p", root.at("/tmp/zipedfloppy")}, true},
        {{"unzip", "-o", "/media/any where/game.zip", "-d", root.at("/tmp/zipedfloppy")}, true},
        {{root.at("/usr/local/bin/ffmpeg"), "-v", "0", "-i", "http://example.invalid/a.mp3", "-f", "au", "-"}, true},
        {{root.at("/usr/local/bin/ffmpeg"), "-i", "a.mp3", "-report", "-f", "au", "-"}, false},
        {{"ffmpeg", "-i", "a.mp3", "/tmp/out.au"}, false},
        {{"ffmpeg", "-i", "a.mp3", "-y", "/tmp/out.wav", "-f", "au", "-"}, false},
        {{"ffmpeg", "-i", "-", "-f", "au", root.at("/tmp/out.au")}, true},
        {{"sort", "-o", "/etc/passwd", root.at("/tmp/x")}, false},
        {{"zip", "-TT", "reboot", root.at("/tmp/a.zip"), root.at("/tmp/x")}, false},
        {{"date", "-s", "2020-01-01"}, false},
        {{"mount", "-t", "vfat", "/dev/sda1", root.at("/mnt/sda1")}, false},
        {{"rm", "-rf", root.at("/mnt/away")}, false},
        {{"rm", "-rf", "--", "/"}, false},
        {{}, false},
    };
    for (const ArgvCase& c : argvCases) {
        EXPECT_EQ(c.runs, policy.programMayRun(c.argv)) << join(c.argv);
    }
}

// Through the seam: what runs, runs; the rest is recorded, logged and answered as success.
TEST(SimHostSystem, RecordsWhatWouldChangeTheMachineAndRunsTheRest)
{
    TempRoot root;
    FakeMachineTools fakes(root);   // a policy fault must never reach the real tools
    SimHostSystem& sim = SimHostSystem::get();
    // Drops whatever was recorded earlier in this process. The object is shared, and the exact
    // list compared below would otherwise contain foreign entries.
    sim.takeActions();
    EXPECT_EQ(&sim, &HostSystem::getDefault());
    {
        // The recorder takes the seam over for the length of this block, and its destructor hands
        // it back.
        RecordingHostSystem recorder;
        EXPECT_EQ(&recorder, &HostSystem::get());
    }
    EXPECT_EQ(&sim, &HostSystem::get());   // a recorder gives the seam back to the simulated host

    // The caller sees 0 for a simulated command, so the program goes on as if the reboot had been
    // accepted.
    EXPECT_EQ(0, sim.shell("reboot"));
    EXPECT_EQ(0, sim.shell("ifconfig eth0 down"));
    // This one stays inside the root and is therefore executed, as the file it leaves proves. It
    // must not appear in the recorded list.
    EXPECT_EQ(0, sim.shell("touch " + PathRoot::applyAsShellWord("/tmp/made")));
    EXPECT_TRUE(root.exists("/tmp/made"));
    EXPECT_EQ(1, sim.shell("false"));   // what runs answers for itself
    EXPECT_EQ(0, sim.run({"date", "-s", "2020-01-01 10:00"}, true));
    EXPECT_EQ(0, sim.runWithOutput({"mount", "-t", "vfat", "/dev/sda1", root.at("/mnt/sda1")}, root.at("/tmp/m.log"),
                                   root.at("/tmp/m.err")));
    // The mount options carry a password. Neither the recorded action nor the log may repeat them,
    // so the expected entry has just the type, source and target.
    EXPECT_EQ(0, sim.mount("//srv/share", root.at("/mnt/shared"), "cifs", 0, "username=st,password=secret"));
    EXPECT_EQ(0, sim.umount(root.at("/mnt/shared"), 0));
    struct timeval tv = {1700000000, 0};
    EXPECT_EQ(0, sim.setClock(tv));
    int pid = 0;
    // A refused decoder still yields a stream, one that ends at once, so a reader sees an empty
    // output and not a failed start. It is closed through closeReadPipe with the pid it came with.
    FILE* decoder = sim.openReadPipe({"/opt/elsewhere/decoder", "-i", "x"}, pid);
    ASSERT_NE(nullptr, decoder);
    EXPECT_EQ(EOF, fgetc(decoder));
    sim.closeReadPipe(decoder, pid);

    // Actions come in call order, whichever method they went through, written as one equivalent
    // command line. An argument is quoted where it needs it, as the date with its space shows, and
    // setting the clock becomes date -s with @ and the seconds. The touch and false calls are
    // missing because they really ran.
    std::vector<std::string> expected = {"reboot",
                                         "ifconfig eth0 down",
                                         "date -s '2020-01-01 10:00'",
                                         "mount -t vfat /dev/sda1 " + root.at("/mnt/sda1"),
                                         "mount -t cifs //srv/share " + root.at("/mnt/shared"),
                                         "umount " + root.at("/mnt/shared"),
                                         "date -s @1700000000",
                                         "/opt/elsewhere/decoder -i x"};
    EXPECT_EQ(expected, sim.takeActions());
    EXPECT_TRUE(sim.takeActions().empty());   // taken once
    EXPECT_EQ(std::vector<std::string>{}, fakes.calls());

    std::string log = root.readFile("/var/log/qv.log");
    EXPECT_NE(std::string::npos, log.find("simulated: reboot\n")) << log;
    EXPECT_NE(std::string::npos, log.find("simulated: ifconfig eth0 down\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("secret"));

    // Quotes and backslashes must both be escaped for JSON. The recorded text holds \"hi\" inside
    // an outer pair of quotes; there each \" becomes \\\" and each outer quote becomes \".
    sim.shell("wpa_cli \"say \\\"hi\\\"\"");
    EXPECT_EQ("[\"wpa_cli \\\"say \\\\\\\"hi\\\\\\\"\\\"\"]", sim.takeActionsJson());
}
