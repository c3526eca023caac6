/*
 * Checks that code, arguments and kind survive wrapping, that errno values are marked alike by the
 * functions that take them, and that no two codes share a wire name. The errors are built in
 * memory, so paths such as "/m/x.part" are mere text and need not exist.
 */
#include "internal/platform/error/error.h"

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvra {
namespace {

using Args = std::vector<std::string>;

TEST(Error, CodedKeepsItsValuesAndWrapKeepsTheCode) {
  Error e = Coded(Code::ServerRunning, "Server laeuft bereits (PID {}) -- erst stoppen", 4711);
  EXPECT_EQ(e.message(), "Server laeuft bereits (PID 4711) -- erst stoppen");
  EXPECT_EQ(e.code(), Code::ServerRunning);
  // The number was formatted on its own, so the argument is the text "4711" without the words
  // around it.
  EXPECT_EQ(e.args(), Args{"4711"});

  // As returns a changed copy, so e itself keeps the Generic kind.
  Error wrapped = Wrap(e.As(ErrorKind::NotFound), "start {}", "kelvra-server");
  EXPECT_EQ(wrapped.message(), "start kelvra-server: Server laeuft bereits (PID 4711) -- erst stoppen");
  EXPECT_EQ(wrapped.code(), Code::ServerRunning);
  EXPECT_EQ(wrapped.args(), Args{"4711"});
  EXPECT_TRUE(wrapped.notFound());

  // A wrapper with its own code: its values first, then the cause's text; the kind stays.
  Error own = WrapCoded(Cancelled(), Code::ModelDeleteFailed, "{} konnte nicht geloescht werden", "vae.st");
  EXPECT_EQ(own.message(), "vae.st konnte nicht geloescht werden: context canceled");
  EXPECT_EQ(own.code(), Code::ModelDeleteFailed);
  EXPECT_EQ(own.args(), (Args{"vae.st", "context canceled"}));
  EXPECT_TRUE(own.cancelled());

  EXPECT_EQ(Errorf("x {}", 1).code(), Code::Generic);
  EXPECT_EQ(Error("x").code(), Code::Generic);
  EXPECT_TRUE(Errorf("x").args().empty());
  EXPECT_EQ(Cancelled().code(), Code::Cancelled);
}

TEST(Error, AFullDiskIsCodedWhereverItIsMet) {
  EXPECT_EQ(ErrnoError(ENOSPC).code(), Code::DiskFull);
  EXPECT_EQ(PathError("write", "/m/x.part", ENOSPC).code(), Code::DiskFull);
  EXPECT_EQ(Wrap(PathError("write", "/m/x.part", ENOSPC), "writing download").code(), Code::DiskFull);
  // A missing file is told by its kind alone; its code stays Generic.
  EXPECT_EQ(PathError("open", "/m/x", ENOENT).code(), Code::Generic);
  EXPECT_TRUE(PathError("open", "/m/x", ENOENT).notFound());
}

TEST(Error, EveryCodeHasItsOwnName) {
  std::set<std::string> names;
  size_t count = 0;
// Expands to three statements per row, inside the test body, where count and names are in scope.
#define KELVRA_ERROR_CODE_NAME_TEST(name, wire, args)   \
  ++count;                                             \
  EXPECT_EQ(CodeName(Code::name), std::string(wire));  \
  names.insert(std::string(CodeName(Code::name)));
  KELVRA_ERROR_CODES(KELVRA_ERROR_CODE_NAME_TEST)
#undef KELVRA_ERROR_CODE_NAME_TEST
  EXPECT_EQ(names.size(), count);
  EXPECT_EQ(CodeName(Code::Generic), "generic");
}

}  // namespace
}  // namespace kelvra
