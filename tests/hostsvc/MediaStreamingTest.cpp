/*
 * Sends media streaming commands from a simulated ST through the core loop and compares what comes
 * back with what ffmpeg makes of the same source. The fixture builds a temporary root with a music
 * folder as drive A:, plugs the module into the core and starts the loop; the teardown stops the
 * loop before it deletes what the loop uses. A test opens a stream with a 512-byte block, asks for
 * its info, which delivers the AU header, and then reads audio until a short read marks the end.
 * Command lines and log text show which decoder was started and why an open was refused.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/AcsiModule.h"
#include "core/CCoreThread.h"
#include "core/CommandLineFlags.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "drives/TranslatedDisk.h"
#include "hostsvc/MediaStream.h"
#include "hostsvc/MediaStreaming.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "sim/StClient.h"
#include "tests/support/RecordingHostSystem.h"
#include "tests/support/ShellCommand.h"
#include "tests/support/TempRoot.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs a peer command line; returns its stdout.
std::string capture(const std::string& command, int* exitCode = nullptr)
{
    // Error output is dropped so that only the command's own bytes end up in the result, which may
    // be binary audio.
    return commandOutput(command + " 2>/dev/null", exitCode);
}

// What ffmpeg itself makes of the file: the bytes the ST should receive.
Bytes referenceAu(const std::string& hostPath, unsigned rate, bool mono)
{
    // These options must match those in decoderLine(), or the byte comparison in
    // expectSameStream() fails for reasons that have nothing to do with the module.
    std::string out = capture("/usr/bin/ffmpeg -v 0 -i " + shellQuote(hostPath) + " -ar " + std::to_string(rate) +
                              (mono ? " -ac 1" : "") + " -f au -c pcm_s8 -");
    return Bytes(out.begin(), out.end());
}

// A plain block is just the path from byte 0 on; the zero fill ends it, so the path has to be
// shorter than the block.
Bytes openBlockPlain(const std::string& path)
{
    Bytes b(MediaOpenBlock::kSize, 0);
    memcpy(b.data(), path.data(), path.size());
    return b;
}

// The mark "RORO" tells a tagged block from a plain one. The entries follow at offset 4 and must
// fit into what is left of the block.
Bytes openBlockTagged(const Bytes& entries)
{
    Bytes b(MediaOpenBlock::kSize, 0);
    memcpy(b.data(), "RORO", 4);
    memcpy(b.data() + 4, entries.data(), entries.size());
    return b;
}

// The path carries no length of its own: it comes last, behind its id, and ends at the block's
// zero fill.
Bytes withPath(Bytes entries, const std::string& path)
{
    entries.insert(entries.end(), path.begin(), path.end());
    return entries;
}

// A loopback HTTP server for one file; stalled, it accepts and never answers.
class TinyHttpServer {
public:
    TinyHttpServer(const std::string& body, bool stalled) : content(body), stall(stalled)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, which getsockname() reads back. The socket
        // listens before the thread starts, so a client that connects at once is queued.
        bind(fd, (sockaddr*)&a, sizeof(a));
        listen(fd, 4);
        socklen_t len = sizeof(a);
        getsockname(fd, (sockaddr*)&a, &len);
        port = ntohs(a.sin_port);
        worker = std::thread([this] { serve(); });
    }
    ~TinyHttpServer()
    {
        stop = true;
        // The worker may still be adding to held until it has ended, so the join has to come
        // before the connections are closed.
        worker.join();
        for (int c : held) {
            close(c);
        }
        close(fd);
    }
    std::string url(const std::string& name) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
    }

private:
    void serve()
    {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            // The wait is cut to 50 ms so that stop is noticed soon; a blocking accept() without a
            // client would hang the destructor.
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            int c = accept(fd, nullptr, nullptr);
            if (c < 0) {
                continue;
            }
            if (stall) {
                // The connection stays open, so the client sees neither data nor an end and keeps
                // waiting. Closing it here would look like a finished source.
                held.push_back(c);
                continue;
            }
            std::string request;
            char buf[1024];
            // A request may arrive in pieces, so reading goes on up to the blank line that ends
            // its header. What it asks for is not looked at: any name gets the same content.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(c, buf, sizeof(buf), 0);
                if (n <= 0) {
                    break;
                }
                request.append(buf, (size_t)n);
            }
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " +
                                std::to_string(content.size()) + "\r\nConnection: close\r\n\r\n" + content;
            size_t sent = 0;
            while (sent < reply.size()) {
                // A decoder that is closed early drops the connection; without MSG_NOSIGNAL the
                // resulting SIGPIPE would end the whole test program. One call may also send only
                // a part, hence the loop.
                ssize_t n = send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += (size_t)n;
            }
            close(c);
        }
    }

    std::string content;
    bool stall;
    int fd = -1;
    int port = 0;
    // Set by the test's thread and read by the worker, so it has to be atomic.
    std::atomic<bool> stop{false};
    std::vector<int> held;
    std::thread worker;
};

// Module 6 through the real core dispatch, data transfer and simulated Ruvo.
// Drive A: is a translated folder holding audio that ffmpeg made for the test.
class MediaStreamingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        oldLevel = flags.logLevel.load();
        // The level is shared by the whole test program, so it is raised for the log lines the
        // tests look for and put back in TearDown().
        flags.logLevel = LOG_DEBUG;
        Settings s;
        s.setChar("DRIVELETTER_FIRST", 'A');
        s.setChar("DRIVELETTER_SHARED", 'P');
        s.setChar("DRIVELETTER_CONFDRIVE", 'O');
        s.setInt("ACSI_DEVTYPE_1", DEVTYPE_TRANSLATED);

        root.mkdirs("/usr/local/bin");
        // The module starts the decoder from this place in the root, so a test can take it away by
        // removing the link.
        ASSERT_EQ(0, symlink("/usr/bin/ffmpeg", root.at("/usr/local/bin/ffmpeg").c_str()));
        root.mkdirs("/mnt/music/MUSIC");
        song = root.at("/mnt/music/MUSIC/SONG.MP3");
        makeAudio(song, 1.0, 2);
        quoted = root.at("/mnt/music/MUSIC/IT'S.MP3");
        makeAudio(quoted, 0.5, 2);
        root.writeFile("/mnt/music/NOTES.TXT", "not audio at all\n");

        runner.reset(new CoreLoopRunner());
        // Disk and module are in place before the loop starts, so no command can come in ahead of
        // them.
        td = TranslatedDisk::createInstance(runner->core().getDataTrans(), nullptr, nullptr);
        ASSERT_TRUE(td->attachToHostPath(root.at("/mnt/music"), TRANSLATED_DRIVE_USB, "/dev/sda1"));   // A:
        MediaStreaming* media = MediaStreaming::getInstance();
        media->setDataTrans(runner->core().getDataTrans());
        runner->core().plugModule(MODULE_MEDIA_STREAMING, media);
        ASSERT_TRUE(runner->start());
    }

    void TearDown() override
    {
        // The loop uses both instances deleted below, so it has to stand still first.
        runner->stop();
        MediaStreaming::deleteInstance();
        TranslatedDisk::deleteInstance();
        flags.logLevel = oldLevel;
        std::vector<std::string> findings = SimChips::get().findings();
        // The message is evaluated only when the check fails, so findings[0] is not touched while
        // the list is empty.
        EXPECT_TRUE(findings.empty()) << findings[0];
    }

    static void makeAudio(const std::string& path, double seconds, int channels)
    {
        // Starting from -1, a command that delivers no exit code counts as failed too.
        int rc = -1;
        // The source has 22050 Hz, unlike the 44100 and 50066 Hz the streams are opened with, so a
        // right result shows that the decoder resampled.
        capture("/usr/bin/ffmpeg -v 0 -y -f lavfi -i 'sine=frequency=440:duration=" + std::to_string(seconds) +
                    "' -ac " + std::to_string(channels) + " -ar 22050 -c:a libmp3lame " + shellQuote(path),
                &rc);
        ASSERT_EQ(0, rc) << "ffmpeg could not make " << path;
    }

    // Sends one command for ACSI id 1 and returns its status and data. A timeout fails the test
    // here, so callers look only at the result; retry marks the command as a repeat of the one
    // before.
    StResult call(uint8_t function, uint8_t arg, const Bytes& dataOut = {}, bool retry = false)
    {
        StResult r = st.send(StClient::tagged(1, MODULE_MEDIA_STREAMING, function, {arg}, retry), dataOut);
        EXPECT_FALSE(r.timedOut) << "function " << (int)function;
        return r;
    }
    StResult open(const Bytes& block, bool retry = false) { return call(MEDIA_CMD_OPEN_STREAM, 0, block, retry); }

    // Info, then reads of 512 << sizeExp until the stream runs dry: everything the ST got.
    Bytes playAll(uint8_t handle, uint8_t sizeExp, int* shortReads = nullptr)
    {
        StResult info = call(MEDIA_CMD_GET_STREAM_INFO, handle);
        EXPECT_EQ(MEDIA_STATUS_OK, info.status);
        EXPECT_EQ(512u, info.dataIn.size());
        // The AU header fields take 24 bytes. With less than that the data offset below could not
        // be read.
        if (info.dataIn.size() < 24) {
            return {};
        }
        uint32_t offset = Utils::getDword(info.dataIn.data() + AuHeader::kDataOffset);
        // Only the header is kept from the info block, as zeros fill the rest. The reads continue
        // with the first audio byte, so both together give the stream without a gap, provided
        // nothing was read before.
        Bytes got(info.dataIn.begin(), info.dataIn.begin() + offset);
        size_t size = 512u << sizeExp;
        // The limit ends the test if the stream never runs dry. Even reads of 1024 bytes reach
        // about 1 MB, while one second of stereo at 50066 Hz is about 100 KB.
        for (int i = 0; i < 1000; i++) {
            // The upper three bits choose the size and the lower five the stream: exponent 1 and
            // handle 1 give 0x21, a read of 1024 bytes.
            StResult r = call(MEDIA_CMD_READ_STREAM, (uint8_t)(sizeExp << 5 | handle));
            EXPECT_EQ(size, r.dataIn.size());
            // A short block is taken whole, with its zero fill, which expectSameStream() allows
            // for.
            got.insert(got.end(), r.dataIn.begin(), r.dataIn.end());
            if (r.status == MEDIA_STATUS_SHORT_READ) {
                if (shortReads) {
                    (*shortReads)++;
                }
                break;
            }
            EXPECT_EQ(MEDIA_STATUS_OK, r.status);
        }
        return got;
    }

    // The stream the ST got: the reference bytes, then only the zero fill.
    static void expectSameStream(const Bytes& reference, const Bytes& got)
    {
        // More than 32 bytes means there is audio behind the header; a reference run that failed
        // would otherwise match anything.
        ASSERT_GT(reference.size(), 32u);
        ASSERT_GE(got.size(), reference.size());
        // The AU data size is unknown in a pipe on both sides.
        EXPECT_TRUE(std::equal(reference.begin(), reference.end(), got.begin()));
        for (size_t i = reference.size(); i < got.size(); i++) {
            // Stops at the first wrong byte instead of reporting thousands of them.
            ASSERT_EQ(0, got[i]) << "at " << i;
        }
    }

    std::string ffprobe(const Bytes& au)
    {
        std::string file = root.at("/tmp/got.au");
        root.mkdirs("/tmp");
        FILE* f = fopen(file.c_str(), "wb");
        fwrite(au.data(), 1, au.size(), f);
        fclose(f);
        // A second program reads the received stream as a file, so the header is also judged by
        // something other than a comparison with ffmpeg's output.
        return capture("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of default=nw=1 " +
                       shellQuote(file));
    }

    // Searches everything logged since the test began, not only the last command's lines. A log
    // that does not exist yet counts as no match.
    bool logHas(const std::string& text) const
    {
        return root.exists("/var/log/qv.log") && root.readFile("/var/log/qv.log").find(text) != std::string::npos;
    }

    // The command line as the recording host keeps it: arguments joined by spaces, with no quotes
    // around them. Without mono there is no channel option, so the source's channel count stays.
    std::string decoderLine(const std::string& input, unsigned rate, bool mono) const
    {
        std::string line = root.at("/usr/local/bin/ffmpeg") + " -v 0 -i " + input + " -ar " + std::to_string(rate);
        return line + (mono ? " -ac 1" : "") + " -f au -c pcm_s8 -";
    }

    // Declared first, so the root exists before the members below and is removed after them.
    TempRoot root;
    // With true the commands are recorded and also run, which the decoder needs here.
    RecordingHostSystem host{true};
    std::unique_ptr<CoreLoopRunner> runner;
    TranslatedDisk* td = nullptr;
    StClient st;
    std::string song;
    std::string quoted;
    int oldLevel = 0;
};

}   // namespace

TEST_F(MediaStreamingTest, PlainAtariPathPlaysThroughDriveAAtTheDefaultRate)
{
    StResult r = open(openBlockPlain("A:\\MUSIC\\SONG.MP3"));
    ASSERT_EQ(1, r.status);
    // A plain block has no room for options, so rate and channels are the defaults: 50066 Hz,
    // channels as in the source.
    EXPECT_TRUE(host.ran(decoderLine(song, 50066, false)));
    EXPECT_TRUE(logHas("MediaStreaming::openStream A:\\MUSIC\\SONG.MP3 => " + song));

    int shortReads = 0;
    Bytes got = playAll(1, 1, &shortReads);
    // playAll() stops at the first short read, so 1 means the stream really ended and did not just
    // reach the loop limit.
    EXPECT_EQ(1, shortReads);
    expectSameStream(referenceAu(song, 50066, false), got);
    EXPECT_EQ(0x2e736e64u, Utils::getDword(got.data() + AuHeader::kMagic));
    // Encoding 2 in an AU header is 8-bit linear PCM, in line with pcm_s8.
    EXPECT_EQ(2u, Utils::getDword(got.data() + AuHeader::kEncoding));
    EXPECT_EQ("codec_name=pcm_s8\nsample_rate=50066\nchannels=2\n", ffprobe(got));

    // A finished decoder keeps its slot: zero blocks with 0xF0 until the close.
    StResult after = call(MEDIA_CMD_READ_STREAM, 0x01);
    EXPECT_EQ(MEDIA_STATUS_SHORT_READ, after.status);
    EXPECT_EQ(Bytes(512, 0), after.dataIn);
    EXPECT_EQ(MEDIA_STATUS_OK, call(MEDIA_CMD_CLOSE_STREAM, 1).status);
    EXPECT_EQ(MEDIA_STATUS_BAD_HANDLE, call(MEDIA_CMD_READ_STREAM, 0x01).status);
}

TEST_F(MediaStreamingTest, TaggedBlockSetsRateAndMonoAndAQuoteInTheNameStaysAsItIs)
{
    // "RORO" 00 01 AC 44 00 02 00 01 00 FF, then a path relative to the current drive (A:).
    StResult r = open(openBlockTagged(withPath({0x00, 0x01, 0xAC, 0x44, 0x00, 0x02, 0x00, 0x01, 0x00, 0xFF},
                                               "MUSIC\\IT'S.MP3")));
    ASSERT_EQ(1, r.status);
    // 0xAC44 is 44100, id 2 with value 1 asks for mono, and 00 FF starts the path. The quote
    // reaches the decoder unescaped.
    EXPECT_TRUE(host.ran(decoderLine(quoted, 44100, true)));

    StResult info = call(MEDIA_CMD_GET_STREAM_INFO, 1);
    ASSERT_EQ(MEDIA_STATUS_OK, info.status);
    EXPECT_EQ(44100u, Utils::getDword(info.dataIn.data() + AuHeader::kSampleRate));
    EXPECT_EQ(1u, Utils::getDword(info.dataIn.data() + AuHeader::kChannels));

    Bytes reference = referenceAu(quoted, 44100, true);
    uint32_t offset = Utils::getDword(reference.data() + AuHeader::kDataOffset);
    // Half a second of mono at 44100 Hz is about 22050 bytes, so the 2048-byte read below is a
    // full one and must not report a short read.
    ASSERT_LT(offset + 2048u, reference.size());
    EXPECT_TRUE(std::equal(reference.begin(), reference.begin() + offset, info.dataIn.begin()));
    // The info block must hold no audio after the header, because the first read starts right
    // behind the header and would skip those bytes.
    for (size_t i = offset; i < 512; i++) {
        ASSERT_EQ(0, info.dataIn[i]);
    }
    // 0x41: stream 1, 512 << 2 bytes.
    StResult block = call(MEDIA_CMD_READ_STREAM, 0x41);
    EXPECT_EQ(MEDIA_STATUS_OK, block.status);
    ASSERT_EQ(2048u, block.dataIn.size());
    EXPECT_TRUE(std::equal(block.dataIn.begin(), block.dataIn.end(), reference.begin() + offset));
    EXPECT_TRUE(logHas("MediaStreaming::readStream sending 2048 bytes (2048 asked)"));
}

TEST_F(MediaStreamingTest, OpenRefusals)
{
    Bytes onlyRates;
    // 127 entries of 4 bytes fill the 508 bytes after the mark, so the search for a path runs into
    // the end of the block.
    while (onlyRates.size() + 4 <= 508) {
        onlyRates.insert(onlyRates.end(), {0x00, 0x01, 0xAC, 0x44});
    }
    struct Case {
        const char* what;
        Bytes block;
        uint8_t status;
        const char* log;
    } cases[] = {
        {"tagged, entries up to the end", openBlockTagged(onlyRates), MEDIA_STATUS_NO_PATH,
         "MediaStreaming::openStream mandatory parameter path not found"},
        {"tagged, empty path", openBlockTagged({0x00, 0x01, 0xAC, 0x44, 0x00, 0xFF}), MEDIA_STATUS_NO_PATH,
         "MediaStreaming::openStream mandatory parameter path not found"},
        {"plain, empty", openBlockPlain(""), MEDIA_STATUS_NO_PATH,
         "MediaStreaming::openStream mandatory parameter path not found"},
        {"drive not translated", openBlockPlain("Z:\\SONG.MP3"), MEDIA_STATUS_OPEN_FAILED,
         "MediaStreaming::openStream failed to convert atariPath 'Z:\\SONG.MP3'"},
        {"no such file", openBlockPlain("A:\\MUSIC\\NONE.MP3"), MEDIA_STATUS_NOT_READABLE,
         "MediaStreaming::openStream access("},
        {"climbs out of the drive", openBlockPlain("A:\\..\\..\\etc\\passwd"), MEDIA_STATUS_NOT_READABLE,
         "/mnt/music/etc/passwd) : No such file or directory"},
    };
    // A path that maps to no drive fails the open, while one that maps but cannot be accessed is
    // not readable. Steps above the drive's root are dropped, so A:\..\..\etc\passwd becomes
    // /mnt/music/etc/passwd, which does not exist.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status, open(c.block).status);
        EXPECT_TRUE(logHas(c.log));
    }
    // None of them started a decoder or took a slot.
    EXPECT_FALSE(host.ran(root.at("/usr/local/bin/ffmpeg")));
    EXPECT_EQ(1, open(openBlockPlain("A:\\MUSIC\\SONG.MP3")).status);
}

TEST_F(MediaStreamingTest, UnknownParameterIdIsLoggedAndTakenAsThePath)
{
    StResult r = open(openBlockTagged(withPath({0x00, 0x02, 0x00, 0x00, 0x12, 0x34}, "A:\\MUSIC\\SONG.MP3")));
    EXPECT_EQ(1, r.status);
    // The mark takes bytes 0 to 3 and the mono entry 4 to 7, so the unknown id is at offset 8 and
    // the path starts at 10. The mono entry has the value 0, which leaves the channels alone.
    EXPECT_TRUE(logHas("MediaStreaming::openStream unknown parameter id 1234 at offset 8"));
    EXPECT_TRUE(host.ran(decoderLine(song, 50066, false)));
}

TEST_F(MediaStreamingTest, InvalidHandlesAndUnknownFunction)
{
    ASSERT_EQ(1, open(openBlockPlain("A:\\MUSIC\\SONG.MP3")).status);
    // With only stream 1 open, 0 and 5 are outside the valid handles 1 to 4 and 2 is valid but not
    // open. For reads the size bits must not hide that: 0x40 is stream 0 and 0xE2 is stream 2.
    struct Case {
        uint8_t function;
        uint8_t arg;
        const char* name;
    } cases[] = {
        {MEDIA_CMD_GET_STREAM_INFO, 0, "getStreamInfo"}, {MEDIA_CMD_GET_STREAM_INFO, 5, "getStreamInfo"},
        {MEDIA_CMD_GET_STREAM_INFO, 2, "getStreamInfo"}, {MEDIA_CMD_READ_STREAM, 0x40, "readStream"},
        {MEDIA_CMD_READ_STREAM, 0x05, "readStream"},     {MEDIA_CMD_READ_STREAM, 0xE2, "readStream"},
        {MEDIA_CMD_CLOSE_STREAM, 0, "closeStream"},      {MEDIA_CMD_CLOSE_STREAM, 5, "closeStream"},
        {MEDIA_CMD_CLOSE_STREAM, 2, "closeStream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.arg));
        StResult r = call(c.function, c.arg);
        EXPECT_EQ(MEDIA_STATUS_BAD_HANDLE, r.status);
        // A bad handle is answered with the status alone, without a data phase, even for commands
        // that normally send data.
        EXPECT_TRUE(r.dataIn.empty());
    }
    EXPECT_TRUE(logHas("MediaStreaming::readStream streamHandle=0x05 invalid"));
    EXPECT_EQ(MEDIA_STATUS_BAD_FUNCTION, call(0, 1).status);
    EXPECT_EQ(MEDIA_STATUS_BAD_FUNCTION, call(5, 1).status);
    // Stream 1 is untouched by all that.
    Bytes got = playAll(1, 7);
    // Exponent 7 reads 65536 bytes at a time, so about 100 KB of audio takes two reads, the second
    // one short.
    expectSameStream(referenceAu(song, 50066, false), got);
}

TEST_F(MediaStreamingTest, FourStreamsAtMostAndClosedSlotsAreReused)
{
    for (int i = 1; i <= MediaStreaming::kStreamCount; i++) {
        EXPECT_EQ(i, open(openBlockPlain("A:\\MUSIC\\SONG.MP3")).status);
    }
    EXPECT_EQ(MEDIA_STATUS_OPEN_FAILED, open(openBlockPlain("A:\\MUSIC\\SONG.MP3")).status);
    EXPECT_TRUE(logHas("MediaStreaming::openStream no more free streams"));
    EXPECT_EQ(MEDIA_STATUS_OK, call(MEDIA_CMD_CLOSE_STREAM, 2).status);
    // Only slot 2 is free, so the new stream must get its handle. The path has no drive letter and
    // goes to the current drive, A:.
    EXPECT_EQ(2, open(openBlockPlain("MUSIC\\IT'S.MP3")).status);
    // Each stream is its own decoder.
    expectSameStream(referenceAu(quoted, 50066, false), playAll(2, 3));
    // Stream 3 has been waiting since before stream 2 was closed and reopened, and still delivers
    // its audio from the start.
    expectSameStream(referenceAu(song, 50066, false), playAll(3, 3));
}

TEST_F(MediaStreamingTest, RepeatedOpenDoesNotLeaveAStreamBehind)
{
    Bytes block = openBlockPlain("A:\\MUSIC\\SONG.MP3");
    ASSERT_EQ(1, open(block).status);
    // The ST missed the answer and repeats the same command with the retry flag.
    EXPECT_EQ(1, open(block, true).status);
    // Had the repeat run the open again, it would have taken slot 2 and this open would get 3.
    EXPECT_EQ(2, open(block).status);
    expectSameStream(referenceAu(song, 50066, false), playAll(1, 2));
}

TEST_F(MediaStreamingTest, UndecodableFileGivesAnEmptyStream)
{
    // Opening checks only that the file is readable. That it holds no audio shows later, when the
    // decoder ends without output.
    ASSERT_EQ(1, open(openBlockPlain("A:\\NOTES.TXT")).status);
    EXPECT_EQ(MEDIA_STATUS_NO_INFO, call(MEDIA_CMD_GET_STREAM_INFO, 1).status);
    EXPECT_TRUE(logHas("MediaStream::getInfos failed to read 24 bytes : EOF"));
    EXPECT_TRUE(logHas("MediaStreaming::getStreamInfo stream->getInfos() failed"));
    // 0x21 asks stream 1 for 1024 bytes. With no output at all the block is still sent in full,
    // all zeros, under the short read status.
    StResult r = call(MEDIA_CMD_READ_STREAM, 0x21);
    EXPECT_EQ(MEDIA_STATUS_SHORT_READ, r.status);
    EXPECT_EQ(Bytes(1024, 0), r.dataIn);
    EXPECT_EQ(MEDIA_STATUS_OK, call(MEDIA_CMD_CLOSE_STREAM, 1).status);
}

TEST_F(MediaStreamingTest, UrlGoesToTheDecoderUnchecked)
{
    // The server hands out the same bytes as the file, so the file's reference also serves for the
    // URL.
    std::string body = root.readFile("/mnt/music/MUSIC/SONG.MP3");
    TinyHttpServer server(body, false);
    std::string url = server.url("song.mp3?x='1'");
    ASSERT_EQ(1, open(openBlockPlain(url)).status);
    EXPECT_TRUE(host.ran(decoderLine(url, 50066, false)));
    expectSameStream(referenceAu(song, 50066, false), playAll(1, 4));
}

TEST_F(MediaStreamingTest, CloseEndsADecoderThatWaitsOnAStalledSource)
{
    TinyHttpServer server("", true);
    ASSERT_EQ(1, open(openBlockTagged(withPath({0x00, 0xFF}, server.url("live")))).status);
    // The decoder is still waiting for its source here, so the close has to end it rather than
    // wait for it; a close that hangs shows as a timeout in call().
    EXPECT_EQ(MEDIA_STATUS_OK, call(MEDIA_CMD_CLOSE_STREAM, 1).status);
    EXPECT_EQ(1, open(openBlockPlain("A:\\MUSIC\\SONG.MP3")).status);
}

TEST_F(MediaStreamingTest, MissingDecoderFailsTheOpen)
{
    // Removes only the link in the test's root. The song itself is still readable, so the open
    // gets as far as starting the decoder and fails there.
    ASSERT_EQ(0, unlink(root.at("/usr/local/bin/ffmpeg").c_str()));
    EXPECT_EQ(MEDIA_STATUS_OPEN_FAILED, open(openBlockPlain("A:\\MUSIC\\SONG.MP3")).status);
    EXPECT_TRUE(logHas("MediaStream::open error opening " + song + " : No such file or directory"));
    // The failed open must not leave a stream behind in slot 1.
    EXPECT_EQ(MEDIA_STATUS_BAD_HANDLE, call(MEDIA_CMD_GET_STREAM_INFO, 1).status);
}

TEST_F(MediaStreamingTest, WithoutTheTranslatedDriveNothingMaps)
{
    TranslatedDisk::deleteInstance();   // the core loop meanwhile only exchanges firmware packets
    EXPECT_EQ(MEDIA_STATUS_OPEN_FAILED, open(openBlockPlain("A:\\MUSIC\\SONG.MP3")).status);
    EXPECT_TRUE(logHas("MediaStreaming::openStream translated=(nil) cannot convert A:\\MUSIC\\SONG.MP3"));
}

TEST(MediaStreamTest, FileSchemeIsDroppedAndNothingRunsWithoutTheHost)
{
    TempRoot root;
    // With false the host records the command but does not run it, so the open fails and the
    // stream stays closed.
    RecordingHostSystem host(false);
    MediaStream stream;
    EXPECT_FALSE(stream.open("file:///mnt/x/a b.mp3", 22050, false));
    EXPECT_TRUE(stream.isClosed());
    // The scheme is gone and the absolute path is left. The space in the name needs no quoting, as
    // this line only joins the arguments for comparison.
    EXPECT_EQ(std::vector<std::string>{root.at("/usr/local/bin/ffmpeg") +
                                       " -v 0 -i /mnt/x/a b.mp3 -ar 22050 -f au -c pcm_s8 -"},
              host.commands());
}
