#include "common/util/errnoutil/errnoutil.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace morvex::errnoutil {
namespace {

using base::Error;

TEST(ErrnoPhrasesTest, TableHoldsEveryAssignedNumber) {
  const auto& phrases = ErrnoPhrases();
  EXPECT_EQ(phrases.size(), 130u);
  for (int n = 1; n <= 132; ++n) {
    EXPECT_EQ(phrases.count(n), (n == 41 || n == 58) ? 0u : 1u) << n;
  }
  EXPECT_EQ(phrases.at(1), "OperationNotPermitted");
  EXPECT_EQ(phrases.at(84), "InvalidOrIncompleteMultibyteOrWideCharacter");
  EXPECT_EQ(phrases.at(132), "OperationNotPossibleDueToRfKill");
}

TEST(ErrnoPhrasesTest, PhraseComesFromTheCauseChain) {
  Error wrapped = base::Wrapf(base::Wrapf(Error::FromErrno(ENOSPC, "write"), "copy"), "save");
  EXPECT_EQ(ErrnoPhrase(wrapped), "NoSpaceLeftOnDevice");
  EXPECT_EQ(ErrnoPhrase(Error::FromErrno(133, "x")), "");
  EXPECT_EQ(ErrnoPhrase(Error("no number")), "");
}

TEST(IsNoEnoughSpaceErrorTest, LooksThroughTheChain) {
  struct Case {
    Error err;
    bool want;
  };
  const Case cases[] = {
      {Error::FromErrno(ENOSPC, "write"), true},
      {base::Wrapf(base::Wrapf(Error::FromErrno(ENOSPC, "write"), "a"), "b"), true},
      {Error("outer", Error("mid", Error::FromErrno(ENOSPC, "inner"))), true},
      {Error::FromErrno(EDQUOT, "write"), false},
      {Error("plain"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNoEnoughSpaceError(c.err), c.want) << c.err.Message();
}

}  // namespace
}  // namespace morvex::errnoutil
