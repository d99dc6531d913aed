// The converter library is found under the name "libiconv.so" with the entry points
// "libiconv_open", "libiconv" and "libiconv_close". No such library is installed here, so the
// test builds a stand-in that forwards to the C library and counts the calls, and loads it
// before the first conversion: dlopen of "libiconv.so" then finds it by its soname.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "mime/charset.h"

namespace tarvex {
namespace {

constexpr const char* kStandInSource = R"(
#include <iconv.h>
#include <stddef.h>
int standin_opens, standin_converts, standin_closes;
iconv_t libiconv_open(const char* to, const char* from) { ++standin_opens; return iconv_open(to, from); }
size_t libiconv(iconv_t cd, char** in, size_t* inLeft, char** out, size_t* outLeft) {
  ++standin_converts;
  return iconv(cd, in, inLeft, out, outLeft);
}
int libiconv_close(iconv_t cd) { ++standin_closes; return iconv_close(cd); }
)";

TEST(ConverterLibrary, LoadedByNameAndUsedForBothStages) {
  if (std::string(TARVEX_EMULATOR).size() > 0) GTEST_SKIP() << "no host compiler for the target";
  const auto dir = std::filesystem::temp_directory_path() / ("tarvex-charset-loader-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto source = dir / "standin.c";
  const auto library = dir / "libiconv.so";
  std::ofstream(source) << kStandInSource;
  const std::string command =
      "cc -shared -fPIC -Wl,-soname,libiconv.so -o '" + library.string() + "' '" + source.string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "no C compiler to build the stand-in library";
  }
  void* standIn = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::filesystem::remove_all(dir);
  ASSERT_NE(standIn, nullptr) << dlerror();
  const auto* opens = static_cast<int*>(dlsym(standIn, "standin_opens"));
  const auto* converts = static_cast<int*>(dlsym(standIn, "standin_converts"));
  const auto* closes = static_cast<int*>(dlsym(standIn, "standin_closes"));
  ASSERT_TRUE(opens != nullptr && converts != nullptr && closes != nullptr);

  // Conversions stay open for the thread's run, so the counts are taken in a thread of its own
  // and the closes when it has ended.
  std::thread run([&] {
    EXPECT_EQ(TranscodeText("\x93\xFA\x96\x7B", SHIFT_JIS, UTF_8), "\xE6\x97\xA5\xE6\x9C\xAC");
    // Two stages: each opened, converted in one call and flushed.
    EXPECT_EQ(*opens, 2);
    EXPECT_EQ(*converts, 4);
    EXPECT_EQ(*closes, 0);
    // The next text reuses both.
    EXPECT_EQ(TranscodeText("\x96\x7B", SHIFT_JIS, UTF_8), "\xE6\x9C\xAC");
    EXPECT_EQ(*opens, 2);
    EXPECT_EQ(*converts, 8);

    // A stage the library cannot open falls back to the built-in code, and is not asked again.
    EXPECT_EQ(TranscodeText("\x80", CP895, UTF_8), "\xC4\x8C");
    EXPECT_EQ(TranscodeText("\x80", CP895, UTF_8), "\xC4\x8C");
    EXPECT_EQ(*opens, 3);
  });
  run.join();
  EXPECT_EQ(*closes, 2);
}

}  // namespace
}  // namespace tarvex
