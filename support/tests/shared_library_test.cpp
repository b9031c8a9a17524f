/*
 * Checks that SharedLibrary opens a system library, resolves names into typed function pointers,
 * makes complete() report only the first name it could not find, and gives an error naming the
 * file when the open fails.
 */
#include "support/shared_library.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace corvalin::support {
namespace {

TEST(SharedLibrary, FindsFunctionsByNameAndNamesTheFirstMissingOne) {
  auto library = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(library) << library.error();
  decltype(&::strlen) length = nullptr;
  library->find("strlen", length);
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4U);
  EXPECT_TRUE(library->complete());

  // Starts non-null, so the check below shows that a failed find writes null into the pointer.
  decltype(&::strlen) missing = &::strlen;
  library->find("corvalin_no_such_function", missing);
  library->find("corvalin_nor_this_one", missing);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(library->complete().error(), "libc.so.6 has no corvalin_no_such_function");
}

TEST(SharedLibrary, ALibraryThatCannotBeOpenedGivesTheLoadersText) {
  auto library = SharedLibrary::open("libcorvalin-no-such-library.so.1");
  ASSERT_FALSE(library);
  EXPECT_NE(library.error().find("libcorvalin-no-such-library.so.1"), std::string::npos) << library.error();
}

}  // namespace
}  // namespace corvalin::support
