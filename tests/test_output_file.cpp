// The run's output files: a failure at the final flush, even one a library
// met on the stream and ignored, fails the output with the file's name and
// the system's reason, and is told once to whoever stops the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/output_file.h"

namespace {

// An output on a full device, and what its failure listener was told.
struct FullOutput {
  sim::OutputFile out;
  std::vector<std::string> told;
  FullOutput() {
    EXPECT_TRUE(out.open("/dev/full"));
    out.on_failure([this](const std::string &e) { told.push_back(e); });
  }
};

TEST(OutputFile, AFailedFinalFlushFailsTheOutput) {
  FullOutput f;
  EXPECT_TRUE(f.out.write("held in the stream's buffer\n"));
  EXPECT_FALSE(f.out.close());
  EXPECT_EQ(f.out.error(), "cannot write /dev/full: No space left on device");
  EXPECT_EQ(f.told, std::vector<std::string>{f.out.error()});
  EXPECT_FALSE(f.out.close()) << "still failed, told once";
  EXPECT_EQ(f.told.size(), 1U);
}

// A library writing the stream itself (the PNG writer) flushes it and drops
// the error: the stream keeps its error flag with nothing left to write,
// and the close must still see it.
TEST(OutputFile, AnErrorALibraryLeftOnTheStreamFailsTheClose) {
  FullOutput f;
  std::FILE *s = f.out.stream();
  ASSERT_EQ(std::fwrite("IEND", 1, 4, s), 4U);
  (void)std::fflush(s);
  ASSERT_NE(std::ferror(s), 0);
  EXPECT_FALSE(f.out.close());
  EXPECT_EQ(f.out.error().rfind("cannot write /dev/full: ", 0), 0U)
      << f.out.error();
  EXPECT_EQ(f.told.size(), 1U);
}

TEST(OutputFile, AWrittenFileClosesClean) {
  char name[] = "/tmp/veltrano-output-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  sim::OutputFile out;
  ASSERT_TRUE(out.open(name));
  EXPECT_TRUE(out.write("abc"));
  EXPECT_TRUE(out.close());
  EXPECT_FALSE(out.failed());
  std::FILE *in = std::fopen(name, "rb");
  ASSERT_NE(in, nullptr);
  char back[8] = {};
  EXPECT_EQ(std::fread(back, 1, sizeof back, in), 3U);
  std::fclose(in);
  std::remove(name);
  EXPECT_STREQ(back, "abc");
}

} // namespace
