/*
 * Checks two ways of reaching files on disk: one reader returns a status and bytes under a size
 * limit and can follow links, while the private-file functions throw and refuse symbolic links.
 * Each test builds its links, FIFOs and plain files in a temporary directory, then compares the
 * exact status or message. The results are only half of it: the private-file test also looks at
 * the link's target afterwards, because a refusal that came after creating, truncating or changing
 * the target would still be a failure.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.hpp"
#include "core/private_file.hpp"
#include "core/user_file.hpp"
#include "support/support.hpp"

using namespace kivo;
using kivo::test::message_of;
using kivo::test::read_file;
using kivo::test::TempDir;
using kivo::test::write_file;
namespace fs = std::filesystem;

TEST(UserFile, ReadsRegularFilesWithinTheBoundAndNothingElse) {
    TempDir dir;
    auto file = dir.path() / "settings.json";
    write_file(file, "12345");
    auto link = dir.path() / "link.json";
    fs::create_symlink(file, link);
    auto dangling = dir.path() / "dangling.json";
    fs::create_symlink(dir.path() / "nowhere", dangling);
    // A FIFO without a writer would block a blocking open for ever.
    auto fifo = dir.path() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Sparse: claims a gigabyte without using the disk.
    auto huge = dir.path() / "huge.json";
    {
        // truncate() does not create a file, so an empty one has to exist first.
        write_file(huge, "");
        ASSERT_EQ(::truncate(huge.c_str(), 1L << 30), 0);
    }

    struct Case {
        fs::path path;
        std::size_t limit;
        FileLinks links;
        UserFileStatus want;
    } cases[] = {
        {file, 5, FileLinks::Follow, UserFileStatus::Ok},
        {file, 4, FileLinks::Follow, UserFileStatus::TooLarge},
        {link, 5, FileLinks::Follow, UserFileStatus::Ok},
        {link, 5, FileLinks::Refuse, UserFileStatus::OpenFailed},
        {dangling, 5, FileLinks::Follow, UserFileStatus::Missing},
        {dir.path() / "absent", 5, FileLinks::Follow, UserFileStatus::Missing},
        {fifo, 5, FileLinks::Follow, UserFileStatus::NotRegular},
        {"/dev/zero", 5, FileLinks::Follow, UserFileStatus::NotRegular},
        {dir.path(), 5, FileLinks::Follow, UserFileStatus::NotRegular},
        {huge, 4 << 20, FileLinks::Follow, UserFileStatus::TooLarge},
    };
    // The same five-byte file passes with limit 5 and fails with limit 4, so the limit is
    // inclusive.
    for (const auto& c : cases) {
        auto read = read_user_file(c.path, c.limit, c.links);
        EXPECT_EQ(read.status, c.want) << c.path;
        // Bytes stay empty for every status but Ok: at limit 4 the caller gets TooLarge and not
        // the prefix "1234".
        EXPECT_EQ(read.bytes, c.want == UserFileStatus::Ok ? "12345" : "") << c.path;
    }
}

TEST(UserFile, AFileThatGrowsPastItsSizeIsStillBounded) {
    // A file whose size says nothing (as in /proc) is read only to the bound.
    auto read = read_user_file("/proc/self/status", 16);
    // procfs reports size 0 here, so a check of the size alone would let the file through; the
    // bound has to hold on the bytes actually read.
    EXPECT_EQ(read.status, UserFileStatus::TooLarge);
    EXPECT_TRUE(read.bytes.empty());
}

TEST(PrivateFile, NeverOpensThroughALink) {
    TempDir dir;
    auto target = dir.path() / "outside";
    write_file(target, "theirs");
    // Sets a known mode whatever the umask, so that the check below would notice a mode change
    // made through the link.
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    auto link = dir.path() / "history.sqlite3";
    fs::create_symlink(target, link);
    const std::string refusal = link.string() + " is a symbolic link; Kivo does not open its own files through links";

    // O_CREAT on a link to an existing file would normally just open the target; the refusal must
    // come before that.
    EXPECT_EQ(message_of([&] { open_private_file(link, O_RDWR | O_CREAT, 0666); }), refusal);
    EXPECT_EQ(message_of([&] { read_private_file(link); }), refusal);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_file(target), "theirs");

    // A dangling link creates nothing where it points.
    auto dangling = dir.path() / "port";
    fs::create_symlink(dir.path() / "created", dangling);
    // Without link refusal, O_CREAT would follow the dangling link and create "created".
    EXPECT_EQ(message_of([&] { open_private_file(dangling, O_WRONLY | O_CREAT | O_TRUNC, 0600); }),
              dangling.string() + " is a symbolic link; Kivo does not open its own files through links");
    EXPECT_FALSE(fs::exists(dir.path() / "created"));

    auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO has no writer, so this must fail with a message and not wait for one.
    EXPECT_EQ(message_of([&] { read_private_file(fifo); }), fifo.string() + " is not a regular file");
    EXPECT_EQ(message_of([&] { read_private_file(dir.path() / "absent"); }), "No such file or directory");

    auto own = dir.path() / "own";
    write_file(own, "ours");
    EXPECT_EQ(read_private_file(own), "ours");
    // Refusing links must not get in the way of plain creation: a name that does not exist yet
    // yields an open descriptor.
    UniqueFd fd = open_private_file(dir.path() / "new", O_WRONLY | O_CREAT, 0600);
    EXPECT_TRUE(fd);
}
