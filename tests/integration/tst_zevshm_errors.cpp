// Everything that can be wrong: one line on standard error and the documented exit code.
#include "../remedies.h"
#include "zevshm_driver.h"
#include "zevshm_media.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace driver;

namespace {

void expectFailure(const Result &result, int code, const std::string &mentions)
{
    EXPECT_EQ(result.code, code) << result.errors;
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << result.errors;
    EXPECT_EQ(result.errors.rfind("zevshm: ", 0), 0u) << result.errors;
    EXPECT_NE(result.errors.find(mentions), std::string::npos) << result.errors;
    EXPECT_TRUE(namesARemedy(result.errors)) << result.errors;
}

class ZevshmErrors : public testing::Test
{
protected:
    StoreDirectory stores;
};

} // namespace

TEST_F(ZevshmErrors, usage)
{
    expectFailure(
        run({}), 2,
        "a command is missing, give one of dump, info, list, publish, record, relay, snapshot, top;");
    expectFailure(run({"frobnicate"}), 2,
                  "'frobnicate', give one of dump, info, list, publish, record, relay, snapshot, top;");
    expectFailure(run({"--frobnicate"}), 2, "'--frobnicate', the command comes first, give one of dump,");
    expectFailure(run({"publish", "cam"}), 2, "INPUT is missing");
    expectFailure(run({"publish", "cam", "test:", "--speed", "2"}), 2, "'--speed'");
    expectFailure(run({"publish", "cam", "test:", "--fps", "0"}), 2, "--fps");
    expectFailure(run({"publish", "cam", "test:", "--size", "12"}), 2, "--size");
    expectFailure(run({"publish", "cam", "test:", "--format", "rgb"}), 2, "--format");
    expectFailure(run({"publish", "cam", "test:", "--history", "0"}), 2, "--history");
    expectFailure(run({"publish", "cam", "test:", "--audio-channels", "9"}), 2, "--audio-channels");
    expectFailure(run({"publish", "cam", "test:", "--drop", "101"}), 2, "--drop");
    expectFailure(run({"publish", "cam", "test:", "--stall", "1"}), 2, "--stall");
    expectFailure(run({"publish", "cam", "test:", "--stall", "1,-1"}), 2, "--stall");
    expectFailure(run({"publish", "cam", "test:", "--no-audio", "--no-video"}), 2, "--no-video");
    expectFailure(run({"publish", "cam", "test:nothing"}), 2, "test:nothing");
    expectFailure(run({"publish", "cam", "x.mkv", "--matrix", "bt601"}), 2, "--matrix");
    expectFailure(run({"publish", "cam", "x.mkv", "--copy"}), 2, "--copy is for cameras");
    expectFailure(run({"publish", "cam", "test:", "--copy"}), 2, "--copy is for cameras");
    expectFailure(run({"publish", "cam", "test:avsync", "--av-offset", "501"}), 2, "--av-offset");
    expectFailure(run({"publish", "cam", "x.mkv", "--latency", "-1"}), 2, "--latency");
    // Before the device is looked at.
    const std::string camera = "v4l2:/dev/there-is-none";
    for (const std::vector<std::string> &options :
         std::vector<std::vector<std::string>>{{"--loop"},
                                               {"--latency", "50"},
                                               {"--no-video"},
                                               {"--audio-rate", "8000"},
                                               {"--audio-channels", "1"},
                                               {"--av-offset", "10"}}) {
        std::vector<std::string> words = {"publish", "cam", camera};
        words.insert(words.end(), options.begin(), options.end());
        expectFailure(run(words), 2, options.front() + " does not go with a camera: ");
    }
    for (const std::vector<std::string> &options :
         std::vector<std::vector<std::string>>{{"--fps", "10"},
                                               {"--jitter", "5"},
                                               {"--ppm", "5"},
                                               {"--drop", "5"},
                                               {"--stall", "1,1"},
                                               {"--clock-step", "1,1"}}) {
        std::vector<std::string> words = {"publish", "cam", camera, "--copy"};
        words.insert(words.end(), options.begin(), options.end());
        expectFailure(run(words), 2, "--copy does not go with " + options.front() + ", ");
    }
    expectFailure(run({"publish", "cam", camera, "--no-audio"}), 8,
                  "/dev/there-is-none: open failed: No such file");
    expectFailure(run({"publish", "cam", camera, "--fps", "10"}), 8,
                  "/dev/there-is-none: open failed: No such file");
    expectFailure(run({"publish", "cam", "v4l2:/dev/null"}), 8,
                  "/dev/null: this is not a video4linux2 device");
    expectFailure(run({"list", "more"}), 2, "'more'");
    expectFailure(run({"info"}), 2, "NAME is missing");
    expectFailure(run({"snapshot", "cam"}), 2, "FILE.png is missing");
    expectFailure(run({"snapshot", "cam", "x.png", "--at", "yesterday"}), 2, "--at");
    expectFailure(run({"publish", "cam", "test:", "--group", "no-such-group-here"}), 2, "no-such-group-here");
}

TEST_F(ZevshmErrors, badStoreNames)
{
    for (const char *name : {"a/b", "..", ".hidden", "white space", "../../etc/passwd"}) {
        expectFailure(run({"publish", name, "test:"}), 3, "store name");
        expectFailure(run({"info", name}), 3, "store name");
        expectFailure(run({"snapshot", name, stores.file("x.png")}), 3, "store name");
    }
    expectFailure(run({"info", std::string(65, 'a')}), 3, "store name");
    expectFailure(run({"info", ""}), 3, "store name");
}

TEST_F(ZevshmErrors, missingStore)
{
    expectFailure(run({"info", "nobody"}), 4, "\"nobody\"");
    expectFailure(run({"snapshot", "nobody", stores.file("x.png")}), 4, "\"nobody\"");
}

TEST_F(ZevshmErrors, picturesThatCannotBeWrittenAreRefusedBeforeTheStoreIsLookedAt)
{
    expectFailure(run({"snapshot", "nobody", "x.xyz"}), 2, "name it 'x.png'");
    expectFailure(run({"snapshot", "nobody", stores.file("no/such/folder.png")}), 10, "folder.png");
    expectFailure(run({"snapshot", "nobody", stores.file("UPPER.PNG")}), 4, "nobody");
    expectFailure(run({"snapshot", "nobody", "-"}), 4, "nobody");
}

TEST_F(ZevshmErrors, deadWriter)
{
    Zevshm publisher({"publish", "cam", "test:", "--size", "320x240"});
    ASSERT_TRUE(openStore("cam"));
    publisher.signal(SIGKILL);
    EXPECT_EQ(publisher.wait(), 128 + SIGKILL);
    expectFailure(run({"info", "cam"}), 4, "cam");
    const Result list = run({"list"});
    EXPECT_EQ(list.code, 0);
    EXPECT_NE(list.output.find("dead"), std::string::npos) << list.output;
}

TEST_F(ZevshmErrors, secondPublisher)
{
    Zevshm publisher({"publish", "cam", "test:", "--size", "320x240"});
    ASSERT_TRUE(openStore("cam"));
    expectFailure(run({"publish", "cam", "test:", "--size", "320x240"}), 5, "already published");
    EXPECT_TRUE(publisher.running());
}

TEST_F(ZevshmErrors, storeDirectory)
{
    const std::string missing = stores.file("not-there");
    setenv("ZEV_SHM_DIR", missing.c_str(), 1);
    // Reading names the same thing in the same way, whatever the command.
    const std::vector<std::vector<std::string>> reading = {
        {"list"}, {"info", "cam"}, {"snapshot", "cam", stores.file("x.png")}};
    expectFailure(run({"publish", "cam", "test:"}), 6, missing);
    for (const auto &command : reading)
        expectFailure(run(command), 6, missing);

    const std::string file = stores.file("a-file");
    std::ofstream(file) << "x";
    setenv("ZEV_SHM_DIR", file.c_str(), 1);
    expectFailure(run({"publish", "cam", "test:"}), 6, file);
    for (const auto &command : reading)
        expectFailure(run(command), 6, file);
}

TEST_F(ZevshmErrors, noDirectoryThatNobodyNamedIsNoMistake)
{
    unsetenv("ZEV_SHM_DIR");
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string before = runtime ? runtime : "";
    setenv("XDG_RUNTIME_DIR", stores.file("not-there").c_str(), 1);
    const Result list = run({"list"});
    EXPECT_EQ(list.code, 0) << list.errors;
    expectFailure(run({"info", "nobody-publishes-this"}), 4, "start its writer");
    runtime ? setenv("XDG_RUNTIME_DIR", before.c_str(), 1) : unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(ZevshmErrors, unwritableDirectoryAndUnreadableInput)
{
    const std::string closed = stores.file("closed");
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    const std::string secret = stores.file("secret.mkv");
    ASSERT_TRUE(writeMedia(secret, {}));
    ASSERT_EQ(chmod(secret.c_str(), 0), 0);
    ASSERT_EQ(chmod(stores.path().c_str(), 0555), 0);
    // Root may do everything: the child that runs the tool becomes somebody else.
    const auto asNobody = [](const std::vector<std::string> &arguments, int code,
                             const std::string &mentions) {
        const pid_t child = fork();
        if (child == 0) {
            if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(77);
            const Result result = run(arguments);
            const bool good = result.code == code && result.errors.find(mentions) != std::string::npos &&
                              std::count(result.errors.begin(), result.errors.end(), '\n') == 1;
            if (!good)
                std::fprintf(stderr, "exit code %d: %s", result.code, result.errors.c_str());
            _exit(good ? 0 : 1);
        }
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        return WEXITSTATUS(status);
    };
    const int input = asNobody({"publish", "cam", secret}, 8, secret);
    const int directory = asNobody({"publish", "cam", "test:"}, 6, stores.path());
    const int picture = asNobody({"snapshot", "cam", stores.file("x.png")}, 10, "x.png");
    setenv("ZEV_SHM_DIR", closed.c_str(), 1);
    const int list = asNobody({"list"}, 6, closed);
    const int info = asNobody({"info", "cam"}, 6, closed);
    chmod(stores.path().c_str(), 0755);
    if (input == 77 || directory == 77)
        GTEST_SKIP() << "this user can neither be refused nor become one who is";
    EXPECT_EQ(input, 0);
    EXPECT_EQ(directory, 0);
    EXPECT_EQ(picture, 0);
    EXPECT_EQ(list, 0);
    EXPECT_EQ(info, 0);
}

TEST_F(ZevshmErrors, tooLittleMemory)
{
    const Result result = run({"publish", "cam", "test:", "--size", "16384x16384", "--history", "200"});
    expectFailure(result, 7, "bytes");
    EXPECT_TRUE(QRegularExpression("needs [0-9]{10,} bytes and [0-9]+ are available")
                    .match(QString::fromStdString(result.errors))
                    .hasMatch())
        << result.errors;
    EXPECT_FALSE(stores.hasSocket("cam"));
}

TEST_F(ZevshmErrors, inputs)
{
    expectFailure(run({"publish", "cam", stores.file("nothing.mkv")}), 8, "nothing.mkv");
    expectFailure(run({"publish", "cam", stores.path()}), 8, stores.path());
    expectFailure(run({"publish", "cam", "tcp://127.0.0.1:1"}), 8, "tcp://127.0.0.1:1");
    expectFailure(run({"publish", "cam", "fax://127.0.0.1/x"}), 8, "protocol that 'ffmpeg -protocols' lists");
    // The password stays out of messages.
    const Result secret = run({"publish", "cam", "rtsp://user:hush@127.0.0.1:1/x"});
    expectFailure(secret, 8, "rtsp://127.0.0.1:1/x");
    EXPECT_EQ(secret.errors.find("hush"), std::string::npos);
}

TEST_F(ZevshmErrors, emptyPipe)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[1]);
    Zevshm publisher({"publish", "cam", "-"}, ends[0]);
    close(ends[0]);
    const int code = publisher.wait();
    expectFailure({code, publisher.output(), publisher.errors()}, 9, "check what is written into it");
}

TEST_F(ZevshmErrors, corruptMedia)
{
    std::mt19937 random(1);
    const std::string noise = stores.file("noise.mp4");
    {
        std::ofstream file(noise, std::ios::binary);
        for (int i = 0; i < 100000; ++i)
            file.put(static_cast<char>(random()));
    }
    expectFailure(run({"publish", "cam", noise}), 9, noise);
    const std::string text = stores.file("text.txt");
    std::ofstream(text) << "This is no film.\n";
    expectFailure(run({"publish", "cam", text}), 9, text);
    const std::string empty = stores.file("empty.mkv");
    std::ofstream(empty).flush();
    expectFailure(run({"publish", "cam", empty}), 9, empty);
    expectFailure(run({"publish", "cam", "-"}), 9, "standard input");
    // A medium without what is asked for.
    const std::string silent = stores.file("silent.mkv");
    MediaPlan plan;
    plan.withAudio = false;
    ASSERT_TRUE(writeMedia(silent, plan));
    expectFailure(run({"publish", "cam", silent, "--no-video"}), 9, "no audio");
    EXPECT_FALSE(stores.hasSocket("cam"));
}

TEST_F(ZevshmErrors, snapshots)
{
    Zevshm publisher({"publish", "cam", "test:", "--size", "320x240"});
    ASSERT_TRUE(openStore("cam"));
    expectFailure(run({"snapshot", "cam", stores.file("no/such/folder.png")}), 10, "folder.png");
    expectFailure(run({"snapshot", "cam", "/dev/full"}), 10, "/dev/full");
    EXPECT_EQ(access("/dev/full", F_OK), 0); // a device is not removed for being full
    expectFailure(run({"snapshot", "cam", stores.file("x.png"), "--at", "5"}), 11, "near 5");
    Zevshm sound({"publish", "sound", "test:", "--no-video"});
    ASSERT_TRUE(openStore("sound"));
    expectFailure(run({"snapshot", "sound", stores.file("x.png")}), 11, "carries no video");
}

TEST_F(ZevshmErrors, helpAndVersion)
{
    for (const char *command : {"publish", "list", "info", "snapshot", "record", "relay", "dump", "top"}) {
        const Result help = run({command, "--help"});
        EXPECT_EQ(help.code, 0);
        EXPECT_EQ(help.errors, "");
        EXPECT_NE(help.output.find(std::string("Usage: zevshm ") + command), std::string::npos);
        EXPECT_NE(help.output.find("Examples:"), std::string::npos);
        EXPECT_EQ(run({command, "-h"}).output, help.output);
    }
    const Result help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(run({"-h"}).output, help.output);
    for (const char *command : {"publish", "list", "info", "snapshot", "record", "relay", "dump", "top",
                                "Exit codes:", "Examples:"})
        EXPECT_NE(help.output.find(command), std::string::npos);
    const Result version = run({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.output.rfind("zevshm ", 0), 0u);
}
