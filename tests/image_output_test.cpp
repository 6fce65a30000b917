// The image's destination: a temporary beside the final name that becomes
// the image in one rename, or disappears; direct writes for what is not a
// regular file; the signal handler that removes a named temporary.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <memory>
#include <set>
#include <vector>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/image_output.h"
#include "skip_or_fail.h"
#include "support.h"

using namespace testing_support;

namespace {


// Checks the life of an output image: open_image_output picks a destination, the test writes
// through image.fd, and commit_image_output or discard_image_output ends it. Between the steps the
// tests list the folder and read the files back, to show what another process could see at that
// moment. Many tests run once for each kind of temporary. Those that need a fatal signal, changed
// signal actions, a lowered limit or another user fork a child, because these act on a whole
// process; the child reports a failed step by its exit status, and the parent checks that and the
// files left behind.
mode_t mode_of(const std::string& path) {
    struct stat info;
    // The mask drops the file type and keeps the permission, set-ID and sticky bits. A missing
    // file gives 0, which matches none of the modes the tests expect. Symbolic links are followed.
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The umask belongs to the process, so it is put back when the scope ends, also when a failed
// ASSERT returns early; otherwise later tests would create files with the wrong mode.
struct UmaskScope {
    mode_t old;
    // umask() returns the mask it replaces, so a single call both sets the new one and saves the
    // old.
    explicit UmaskScope(mode_t mask) : old(::umask(mask)) {}
    ~UmaskScope() { ::umask(old); }
};

// One way of making the temporary, so that a test body can loop over both and hold them to the
// same visible behaviour.
struct Kind {
    const char* name;
    // Passed on to open_image_output; false forces the temporary that has a name in the folder.
    bool allow_unnamed;
    ImageKind expected;
};
// The first row needs a folder whose file system can hold a file without a name; elsewhere the
// check of image.kind in NewImageAppearsOnlyOnCommit fails.
const Kind kinds[] = {{"unnamed temporary", true, ImageKind::unnamed_temporary},
                      {"named temporary", false, ImageKind::named_temporary}};

// Runs from a folder of its own, so that relative names stay in it.
struct ImageOutputTest : ::testing::Test {
    // Its path has to be absolute, since the tests go on using dir.path after they have changed
    // into the folder.
    TempDir dir;
    std::string previous_cwd;
    void SetUp() override {
        char buffer[4096];
        // Falls back to the root folder when the current one cannot be named, so that TearDown
        // still has somewhere to go.
        previous_cwd = ::getcwd(buffer, sizeof buffer) ? buffer : "/";
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test writes its
        // files into the folder the run was started from.
        ASSERT_EQ(::chdir(dir.path.c_str()), 0);
    }
    // Runs before the members are destroyed, so the process has left the folder by the time dir
    // goes away.
    void TearDown() override { ASSERT_EQ(::chdir(previous_cwd.c_str()), 0); }
};

TEST_F(ImageOutputTest, ExistingFiles) {
    // A TGA as elevpack writes it (1 x 1), as other tools write one (an image
    // ID, a TGA 2.0 footer, the bottom row first), and files whose first 18
    // bytes pass for a TGA header but are not one elevpack may replace.
    const std::string one_pixel = tga_header(1, 1) + hex("00 01 02");
    std::string with_id = one_pixel;
    with_id[0] = 3;
    with_id.insert(18, "abc");
    const std::string footer = hex("00 00 00 00 00 00 00 00") + std::string("TRUEVISION-XFILE.", 17) + '\0';
    // A TGA 2.0 extension area (495 bytes, its own size first) right after
    // the pixels, at offset 21, the footer pointing to it; the same area
    // after 4 bytes that nothing points to; those 4 bytes before a footer
    // with no areas.
    const std::string extension = hex("EF 01") + std::string(493, '\0');
    const std::string to_extension = hex("15 00 00 00 00 00 00 00") + footer.substr(8);
    const std::string to_later_extension = hex("19 00 00 00 00 00 00 00") + footer.substr(8);
    std::string bottom_up = one_pixel;
    bottom_up[17] = 0;
    std::string rle = one_pixel;  // run-length compressed
    rle[2] = 10;
    std::string colour_mapped = one_pixel;
    colour_mapped[1] = 1;
    std::string depth_32 = one_pixel;
    depth_32[16] = 32;
    // A grid of plausible heights whose first bytes read as a 24-bit TGA
    // header of 0 x 0 pixels, or of 256 x 256 pixels for a file of 18 bytes
    // more than the grid's.
    std::string heights = tga_header(0x0900, 0x092E) + std::string(600, '\x09');
    const std::string png = hex("89 50 4E 47 0D 0A 1A 0A") + "rest";
    write_file("empty.tga", "");
    write_file("old.tga", one_pixel);
    write_file("id.tga", with_id);
    write_file("footer.tga", one_pixel + footer);
    write_file("bad-footer.tga", one_pixel + footer.substr(0, 25) + "x");
    write_file("extension.tga", one_pixel + extension + to_extension);
    write_file("gap-extension.tga", one_pixel + "gap!" + extension + to_later_extension);
    write_file("gap-footer.tga", one_pixel + "gap!" + footer);
    write_file("bottom-up.tga", bottom_up);
    write_file("longer.tga", one_pixel + "x");
    write_file("shorter.tga", one_pixel.substr(0, 20));
    write_file("rle.tga", rle);
    write_file("mapped.tga", colour_mapped);
    write_file("depth32.tga", depth_32);
    write_file("heights.dem", heights);
    write_file("notes.txt", "NCOLS 3\nNROWS 2\nNODATA -9999\n");
    write_file("short.tga", tga_header(1, 1).substr(0, 10));
    write_file("old.png", png);
    write_file("grid.png", "\x01\x02\x03\x04\x05\x06\x07\x08");
    write_file("even.r16", "abcd");
    write_file("even.RAW", "abcd");
    write_file("odd.r16", "abc");
    write_file("even.dem", "abcd");
    ASSERT_EQ(::mkdir("folder", 0755), 0);
    ASSERT_EQ(::symlink("notes.txt", "link.tga"), 0);
    const ImageFormat& tga = image_format(ImageFormatId::tga);
    const ImageFormat& png_format = image_format(ImageFormatId::png);
    const ImageFormat& r16 = image_format(ImageFormatId::r16);
    const ImageFormat& r16be = image_format(ImageFormatId::r16be);
    struct Row { const char* name; const ImageFormat& format; ExistingImage expected; };
    const Row rows[] = {
        {"missing.tga", tga, ExistingImage::replaceable},   {"empty.tga", tga, ExistingImage::replaceable},
        {"old.tga", tga, ExistingImage::replaceable},       {"id.tga", tga, ExistingImage::replaceable},
        {"footer.tga", tga, ExistingImage::replaceable},    {"bottom-up.tga", tga, ExistingImage::replaceable},
        {"bad-footer.tga", tga, ExistingImage::not_an_image}, {"longer.tga", tga, ExistingImage::not_an_image},
        {"extension.tga", tga, ExistingImage::replaceable}, {"gap-extension.tga", tga, ExistingImage::not_an_image},
        {"gap-footer.tga", tga, ExistingImage::not_an_image},
        {"shorter.tga", tga, ExistingImage::not_an_image},  {"rle.tga", tga, ExistingImage::not_an_image},
        {"mapped.tga", tga, ExistingImage::not_an_image},   {"depth32.tga", tga, ExistingImage::not_an_image},
        {"heights.dem", tga, ExistingImage::not_an_image},  {"notes.txt", tga, ExistingImage::not_an_image},
        {"short.tga", tga, ExistingImage::not_an_image},    {"link.tga", tga, ExistingImage::not_an_image},
        {"folder", tga, ExistingImage::replaceable},        {"/dev/null", tga, ExistingImage::replaceable},
        {"old.png", png_format, ExistingImage::replaceable}, {"grid.png", png_format, ExistingImage::not_an_image},
        {"old.tga", png_format, ExistingImage::not_an_image}, {"empty.tga", png_format, ExistingImage::replaceable},
        {"even.r16", r16, ExistingImage::replaceable},      {"even.RAW", r16be, ExistingImage::replaceable},
        {"odd.r16", r16, ExistingImage::not_an_image},      {"even.dem", r16, ExistingImage::not_an_image},
        {"old.png", r16be, ExistingImage::not_an_image},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " as " + row.format.word);
        EXPECT_EQ(check_existing_image(row.name, row.format), row.expected);
    }
}

TEST_F(ImageOutputTest, NewImageAppearsOnlyOnCommit) {
    // Takes write permission from the group and everything from others, so 0666 becomes 0640. A
    // temporary left with private permissions such as 0600 would be noticed.
    const UmaskScope mask(027);
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        ::unlink("out.tga");
        ImageOutput image;
        ASSERT_TRUE(open_image_output("out.tga", image, kind.allow_unnamed));
        EXPECT_EQ(image.kind, kind.expected);
        write_all(image.fd, "image bytes");
        // Nothing under the final name yet; at most the hidden temporary.
        const std::set<std::string> during = entries(dir.path);
        EXPECT_EQ(during.count("out.tga"), 0u);
        if (kind.expected == ImageKind::named_temporary) {
            // Exactly one entry; the ASSERT also protects the next line, which reads the first
            // element.
            ASSERT_EQ(during.size(), 1u);
            const std::string temp = *during.begin();
            EXPECT_EQ(temp.substr(0, 9), ".out.tga.");
            // The prefix ".out.tga." has 9 characters and a suffix of 6 follows, 15 in all.
            EXPECT_EQ(temp.size(), 15u);
        } else {
            // Without a name the temporary does not show in the folder, so an interrupted run has
            // nothing to clean up.
            EXPECT_TRUE(during.empty());
        }
        ASSERT_TRUE(commit_image_output(image));
        // Comparing the whole set proves both that the image has appeared and that the temporary's
        // name is gone.
        EXPECT_EQ(entries(dir.path), std::set<std::string>{"out.tga"});
        EXPECT_EQ(read_file("out.tga"), "image bytes");
        EXPECT_EQ(mode_of("out.tga"), 0640u);  // 0666 less the umask
        // The commit gives up the descriptor, so nothing can write to the finished image through
        // this object.
        EXPECT_EQ(image.fd, -1);
    }
}

TEST_F(ImageOutputTest, ReplacedImageKeepsItsBitsAndOtherLinksKeepTheOldBytes) {
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        write_file("old.tga", "previous image");
        // An unusual mode, which a new file would not get under a common umask such as 022;
        // finding it again at the end shows that it was taken over from the old file.
        ASSERT_EQ(::chmod("old.tga", 0604), 0);
        ::unlink("other.tga");
        // A second hard link to the same file. Writing into the old file in place would change
        // other.tga as well, while a rename over old.tga leaves it with the previous bytes.
        ASSERT_EQ(::link("old.tga", "other.tga"), 0);
        ImageOutput image;
        ASSERT_TRUE(open_image_output("old.tga", image, kind.allow_unnamed));
        EXPECT_TRUE(image.replaces);
        write_all(image.fd, "new image");
        // The new bytes are already written at this point, yet a reader of the final name still
        // gets the old image whole.
        EXPECT_EQ(read_file("old.tga"), "previous image");
        ASSERT_TRUE(commit_image_output(image));
        EXPECT_EQ(read_file("old.tga"), "new image");
        EXPECT_EQ(mode_of("old.tga"), 0604u);
        EXPECT_EQ(read_file("other.tga"), "previous image");
        EXPECT_EQ(entries(dir.path), (std::set<std::string>{"old.tga", "other.tga"}));
    }
}

TEST_F(ImageOutputTest, DiscardLeavesTheFolderAsItWas) {
    write_file("old.tga", "previous image");
    const std::set<std::string> before = entries(dir.path);
    for (const Kind& kind : kinds) {
        // One name that exists and one that does not: the first must keep its bytes, the second
        // must not appear.
        for (const char* name : {"old.tga", "new.tga"}) {
            SCOPED_TRACE(std::string(kind.name) + " " + name);
            {
                ImageOutput image;
                ASSERT_TRUE(open_image_output(name, image, kind.allow_unnamed));
                write_all(image.fd, "half an image");
                discard_image_output(image);
                discard_image_output(image);  // a second call changes nothing
                EXPECT_EQ(image.fd, -1);
            }
            {
                // Leaving the scope without a commit discards too.
                ImageOutput image;
                ASSERT_TRUE(open_image_output(name, image, kind.allow_unnamed));
                write_all(image.fd, "half an image");
            }
            EXPECT_EQ(entries(dir.path), before);
            EXPECT_EQ(read_file("old.tga"), "previous image");
        }
    }
}

TEST_F(ImageOutputTest, SymbolicLinkStaysAndItsTargetIsReplaced) {
    ASSERT_EQ(::mkdir("real", 0755), 0);
    ASSERT_EQ(::mkdir("links", 0755), 0);
    write_file("real/target.tga", "previous image");
    ASSERT_EQ(::chmod("real/target.tga", 0600), 0);
    // Relative targets count from the link's own folder, through a chain.
    ASSERT_EQ(::symlink("../real/target.tga", "links/step.tga"), 0);
    // The chain runs from pic.tga to links/step.tga and from there to ../real/target.tga.
    ASSERT_EQ(::symlink("links/step.tga", "pic.tga"), 0);
    ASSERT_EQ(::symlink("real/fresh.tga", "dangling.tga"), 0);
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        ImageOutput image;
        ASSERT_TRUE(open_image_output("pic.tga", image, kind.allow_unnamed));
        // The link's folder and its target are joined as they stand, without folding "links/..".
        // The path has to lead to the real file, since a rename onto pic.tga would replace the
        // link itself.
        EXPECT_EQ(image.final_path, "links/../real/target.tga");
        if (kind.expected == ImageKind::named_temporary) {
            EXPECT_EQ(entries(dir.path + "/real").size(), 2u);  // the temporary sits beside the target
        }
        // The text differs in each round, so the second round cannot pass on bytes left by the
        // first.
        write_all(image.fd, kind.name);
        ASSERT_TRUE(commit_image_output(image));
        EXPECT_EQ(read_file("real/target.tga"), kind.name);
        EXPECT_EQ(mode_of("real/target.tga"), 0600u);
        char target[64] = {};
        // readlink() adds no NUL; the zeroed array and the byte held back provide it.
        ASSERT_GT(::readlink("pic.tga", target, sizeof target - 1), 0);
        EXPECT_STREQ(target, "links/step.tga");
        EXPECT_EQ(entries(dir.path + "/real"), std::set<std::string>{"target.tga"});
    }
    // Stands outside the loop because the first commit creates real/fresh.tga, after which the
    // link no longer dangles.
    ImageOutput image;
    ASSERT_TRUE(open_image_output("dangling.tga", image));
    write_all(image.fd, "fresh");
    ASSERT_TRUE(commit_image_output(image));
    EXPECT_EQ(read_file("real/fresh.tga"), "fresh");
    struct stat info;
    // lstat() looks at the link itself; stat() would follow it and report the new regular file.
    ASSERT_EQ(::lstat("dangling.tga", &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST_F(ImageOutputTest, NamesThatCannotBeOpened) {
    ASSERT_EQ(::mkdir("folder", 0755), 0);
    ASSERT_EQ(::symlink("loop-b", "loop-a"), 0);
    ASSERT_EQ(::symlink("loop-a", "loop-b"), 0);
    ASSERT_EQ(::symlink("nowhere/x.tga", "lost.tga"), 0);
    const std::set<std::string> before = entries(dir.path);
    // In order: a missing folder, a folder, a folder with a slash, a new name that ends in a
    // slash, a loop of links, a link into a missing folder, and the current folder.
    for (const char* name : {"missing/out.tga", "folder", "folder/", "new/", "loop-a", "lost.tga", "."}) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(name) + ", " + kind.name);
            ImageOutput image;
            EXPECT_FALSE(open_image_output(name, image, kind.allow_unnamed));
            EXPECT_EQ(image.fd, -1);
            // A failed open must leave the object as if it had never been used, so that its
            // destructor has nothing to close or remove.
            EXPECT_EQ(image.kind, ImageKind::none);
        }
    }
    EXPECT_EQ(entries(dir.path), before);
    // Looks inside the folder too, where a temporary made for "folder/" could otherwise go
    // unnoticed.
    EXPECT_TRUE(entries(dir.path + "/folder").empty());
}

TEST_F(ImageOutputTest, OtherFilesAreWrittenDirectly) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // On Linux this name opens the pipe behind the descriptor, which gives a path to something
    // that is not a regular file and has no folder entry to rename over.
    const std::string pipe_name = "/proc/self/fd/" + std::to_string(ends[1]);
    {
        ImageOutput image;
        ASSERT_TRUE(open_image_output(pipe_name.c_str(), image));
        EXPECT_EQ(image.kind, ImageKind::direct);
        // Recognises the pipe by what is behind the descriptor the test holds, whereas the regular
        // file opened next must not match.
        EXPECT_TRUE(image_is_descriptor(image, ends[1]));
        const int other = ::open("other", O_WRONLY | O_CREAT, 0644);
        EXPECT_FALSE(image_is_descriptor(image, other));
        ::close(other);
        ::unlink("other");
        // 16 bytes fit into the pipe's buffer, so the write does not block although nobody is
        // reading yet.
        write_all(image.fd, "through the pipe");
        EXPECT_TRUE(commit_image_output(image));
    }
    ::close(ends[1]);
    char buffer[32] = {};
    EXPECT_EQ(::read(ends[0], buffer, sizeof buffer - 1), 16);
    EXPECT_STREQ(buffer, "through the pipe");
    ::close(ends[0]);

    ImageOutput null_image;
    ASSERT_TRUE(open_image_output("/dev/null", null_image));
    EXPECT_EQ(null_image.kind, ImageKind::direct);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    EXPECT_FALSE(image_is_descriptor(null_image, null_fd));  // a device is not a stream of its own
    ::close(null_fd);
    EXPECT_TRUE(commit_image_output(null_image));
    EXPECT_TRUE(entries(dir.path).empty());
}

// In a child process: open a named temporary, write, and let a signal arrive.
// The child must end by that signal and leave nothing.
TEST_F(ImageOutputTest, FatalSignalRemovesTheNamedTemporary) {
    write_file("old.tga", "previous image");
    // The default action of each of these signals ends the process, SIGRTMIN included, so any one
    // without a handler would leave the temporary behind.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, SIGRTMIN}) {
        SCOPED_TRACE(strsignal(signal_number));
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ImageOutput image;
            // The named kind is asked for because only that one has a directory entry to remove.
            // The child leaves through _exit, so the fixture's destructors do not run in it and
            // take the shared folder away from the parent.
            if (!open_image_output("old.tga", image, false)) _exit(10);
            if (::write(image.fd, "half", 4) != 4) _exit(11);
            ::raise(signal_number);
            _exit(12);  // not reached
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The child must die by the signal and not exit normally after the cleanup, so that a
        // shell or parent process sees the true cause. A normal exit prints the number of the step
        // that failed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), signal_number);
        EXPECT_EQ(entries(dir.path), std::set<std::string>{"old.tga"});
        EXPECT_EQ(read_file("old.tga"), "previous image");
    }
}

// Several outputs live at once (an image and its sidecar, a set of tiles):
// a fatal signal removes every temporary, in every folder, before the process
// ends by it; committed ones stay.
TEST_F(ImageOutputTest, FatalSignalRemovesTheTemporariesOfEveryLiveOutput) {
    ASSERT_EQ(::mkdir("tiles", 0755), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Not a vector: an ImageOutput stays where it was made.
        std::unique_ptr<ImageOutput[]> outputs(new ImageOutput[40]);
        // Even numbers go to the current folder and odd ones to tiles, 20 each, so the cleanup has
        // to work across folders and for many outputs at once.
        for (int i = 0; i < 40; ++i) {
            const std::string name = (i % 2 ? "tiles/t" : "t") + std::to_string(i) + ".tga";
            if (!open_image_output(name.c_str(), outputs[i], false)) _exit(10);
            if (::write(outputs[i].fd, "half", 4) != 4) _exit(11);
        }
        // Number 7 is odd, so it becomes tiles/t7.tga, the one image that must survive the signal.
        if (!commit_image_output(outputs[7])) _exit(12);
        ::raise(SIGTERM);
        _exit(13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"tiles"}));
    EXPECT_EQ(entries(dir.path + "/tiles"), (std::set<std::string>{"t7.tga"}));
}

// While an output is live, SIGXFSZ is ignored, so that a write past a file
// size limit fails with EFBIG instead of ending the process; afterwards its
// action is what it was.
TEST_F(ImageOutputTest, FileSizeLimitFailsTheWrite) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const struct rlimit limit = {4096, 4096};
        // The hard limit is lowered too, and a process without privileges cannot raise it again;
        // in a child this does not touch the tests that follow.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        ImageOutput image;
        if (!open_image_output("big.tga", image)) _exit(11);
        const std::string block(8192, 'x');
        errno = 0;
        const ssize_t wrote = ::write(image.fd, block.data(), block.size());
        // A write that crosses the limit is cut short: of 8192 bytes the first 4096 go in and no
        // error is given.
        if (wrote != 4096) _exit(12);
        // Now the file is at its limit and not one byte fits, which is when the system sends
        // SIGXFSZ. Reaching the errno check at all shows that the signal did not end the child.
        if (::write(image.fd, block.data(), block.size()) >= 0 || errno != EFBIG) _exit(13);
        discard_image_output(image);
        struct sigaction action;
        // A null new action only asks for the current one. The discard has ended the last live
        // output, so the default must be back.
        sigaction(SIGXFSZ, nullptr, &action);
        if (action.sa_handler != SIG_DFL) _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(entries(dir.path).empty());
}

TEST_F(ImageOutputTest, IgnoredSignalStaysIgnoredAndHandlersAreRestored) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set before the open, because that is when the existing action has to be noticed and left
        // alone.
        std::signal(SIGHUP, SIG_IGN);  // as under nohup
        ImageOutput image;
        if (!open_image_output("out.tga", image, false)) _exit(10);
        ::raise(SIGHUP);
        // Reached only if the hangup was still ignored; a handler put in its place would have
        // removed the temporary and ended the child.
        if (::write(image.fd, "whole", 5) != 5) _exit(11);
        if (!commit_image_output(image)) _exit(12);
        struct sigaction action;
        sigaction(SIGTERM, nullptr, &action);
        // After the commit no output is live, so SIGTERM is back at its default, while SIGHUP must
        // still be ignored, not reset to the default.
        if (action.sa_handler != SIG_DFL) _exit(13);
        sigaction(SIGHUP, nullptr, &action);
        if (action.sa_handler != SIG_IGN) _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file("out.tga"), "whole");
}

// A run holds the handlers across outputs that come and go: they stay in
// place with no output live, SIGXFSZ is ignored only while one is, and the
// end of the hold puts back what was there. A stop with nothing live ends
// the process by that signal.
TEST_F(ImageOutputTest, HandlersHeldAcrossOutputsThatComeAndGo) {
    auto action_of = [](int signal_number) {
        struct sigaction action;
        sigaction(signal_number, nullptr, &action);
        return action;
    };
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        {
            const StopHandlersHeld held;
            if (!(action_of(SIGTERM).sa_flags & SA_SIGINFO)) _exit(10);
            if (action_of(SIGXFSZ).sa_handler != SIG_DFL) _exit(11);
            ImageOutput image;
            if (!open_image_output("out.tga", image)) _exit(12);
            if (action_of(SIGXFSZ).sa_handler != SIG_IGN) _exit(13);
            if (::write(image.fd, "whole", 5) != 5 || !commit_image_output(image)) _exit(14);
            if (action_of(SIGXFSZ).sa_handler != SIG_DFL) _exit(15);
            if (!(action_of(SIGTERM).sa_flags & SA_SIGINFO)) _exit(16);
        }
        const struct sigaction after = action_of(SIGTERM);
        if ((after.sa_flags & SA_SIGINFO) || after.sa_handler != SIG_DFL) _exit(17);
        const StopHandlersHeld again;
        ::raise(SIGUSR2);
        _exit(18);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGUSR2);
    EXPECT_EQ(read_file("out.tga"), "whole");
    EXPECT_EQ(entries(dir.path), std::set<std::string>{"out.tga"});
}

// A sticky folder lets only a file's owner replace it: refused at once, not
// at the rename after the whole pass.
TEST_F(ImageOutputTest, StickyFolderRefusesAnotherUsersFile) {
    if (::geteuid() != 0) SKIP_OR_FAIL("needs to run as root to act as two users");
    const uid_t nobody = 65534;
    ASSERT_EQ(::chmod(dir.path.c_str(), 01777), 0);
    write_file("theirs.tga", "root's image");
    ASSERT_EQ(::chmod("theirs.tga", 0666), 0);
    write_file("mine.tga", "nobody's image");
    ASSERT_EQ(::chown("mine.tga", nobody, nobody), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) _exit(10);
        ImageOutput theirs;
        if (open_image_output("theirs.tga", theirs)) _exit(11);
        ImageOutput mine;
        if (!open_image_output("mine.tga", mine)) _exit(12);
        if (::write(mine.fd, "new", 3) != 3 || !commit_image_output(mine)) _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file("theirs.tga"), "root's image");
    EXPECT_EQ(read_file("mine.tga"), "new");
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"mine.tga", "theirs.tga"}));
}

TEST_F(ImageOutputTest, LongNameStillGetsAHiddenTemporary) {
    // A hidden name built as for out.tga would add two dots and 6 characters, 255 + 8 = 263 bytes,
    // more than an entry may have. The temporary's name therefore has to be shortened, while the
    // final name stays complete.
    const std::string name = std::string(251, 'b') + ".tga";  // 255 bytes, the longest entry
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        ImageOutput image;
        ASSERT_TRUE(open_image_output(name.c_str(), image, kind.allow_unnamed));
        write_all(image.fd, "long");
        ASSERT_TRUE(commit_image_output(image));
        EXPECT_EQ(read_file(name), "long");
        EXPECT_EQ(entries(dir.path), std::set<std::string>{name});
    }
}

// A later run tells a killed run's hidden temporary by its name and by the
// flock no live process holds on it: each name a temporary gets is of the
// shape is_hidden_temporary reads, for a short name and for one cut to fit
// an entry, and while the output has it open no one else can lock it.
TEST_F(ImageOutputTest, HiddenTemporariesAreKnownByNameAndHeldWhileOpen) {
    for (const std::string& name : {std::string("t_x1_y0.tga.json"), std::string(251, 'b') + ".tga"}) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(kind.name + std::string(", ") + name.substr(0, 20));
            write_file(name, "");  // an unnamed temporary is linked as a hidden one only over a file
            ImageOutput image;
            ASSERT_TRUE(open_image_output(name.c_str(), image, kind.allow_unnamed));
            write_all(image.fd, "tile");
            ASSERT_TRUE(park_image_output(image));  // an unnamed one gets its hidden name
            std::set<std::string> hidden = entries(dir.path);
            hidden.erase(name);
            ASSERT_EQ(hidden.size(), 1u);
            const std::string temporary = *hidden.begin();
            std::string cut;
            EXPECT_TRUE(is_hidden_temporary(temporary, cut)) << temporary;
            EXPECT_EQ(cut, hidden_temporary_base(name));
            EXPECT_EQ(temporary.size(), std::min<std::size_t>(name.size() + 8, 255));
            ASSERT_TRUE(commit_image_outputs(std::vector<ImageOutput*>{&image}.data(), 1));
            EXPECT_EQ(entries(dir.path), std::set<std::string>{name});
            ::unlink(name.c_str());
        }
    }
    // A named temporary is held from the start, while it is written.
    {
        ImageOutput image;
        ASSERT_TRUE(open_image_output("held.tga", image, false));
        const int other = ::open(image.temporary_name.c_str(), O_RDONLY);
        ASSERT_GE(other, 0);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(errno, EWOULDBLOCK);
        ::close(other);
    }
    std::string cut;
    for (const char* entry : {".a.ABCDEF", ".t_x1_y0.tga.json.Zz09aQ"})
        EXPECT_TRUE(is_hidden_temporary(entry, cut)) << entry;
    for (const char* entry : {".a.ABCDE", ".a.ABCDEFG", "a.ABCDEF.", "..ABCDEF", ".a.AB-DEF", ".a_ABCDEF"})
        EXPECT_FALSE(is_hidden_temporary(entry, cut)) << entry;
}

}  // namespace
