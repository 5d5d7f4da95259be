/*
 * Checks the error tree through its public interface: building by wrapping, joining and attaching
 * records, then searching by code, sentinel and record type. Expected texts are compared in full,
 * because wrapping and joining compose them exactly. A small local struct serves as the typed
 * record, and the last test covers the value-or-error holder.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct ServiceRecord {
  std::string code;
  int status = 0;
};

TEST(ErrorTest, OkByDefault) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_EQ("", e.ToString());
  EXPECT_TRUE(e.Wrap("ignored").ok());
  EXPECT_EQ(nullptr, e.As<ServiceRecord>());
}

TEST(ErrorTest, WrapKeepsInnerCodesAndText) {
  Error inner = Error::New("os.not_found", "open /d/x.json: no such file or directory");
  Error outer = inner.Wrap("loading catalog /d/x.json", "catalog.invalid");
  EXPECT_EQ("loading catalog /d/x.json: open /d/x.json: no such file or directory",
            outer.ToString());
  EXPECT_TRUE(outer.Is("os.not_found"));
  EXPECT_TRUE(outer.Is("catalog.invalid"));
  EXPECT_FALSE(outer.Is("os.io"));
  EXPECT_EQ("catalog.invalid", outer.code());
  // A wrapper without a code is skipped, so the inner code shows through; with one, as above, the
  // outer code wins.
  EXPECT_EQ("os.not_found", inner.Wrap("plain").code());
}

TEST(ErrorTest, JoinKeepsEveryMemberOnePerLine) {
  // Wrap() stores a pointer to this same node, so the identity check below succeeds although the
  // sentinel sits two levels down, under the join and the wrapper.
  static const Error kBusy = Error::New("lock.busy", "跨进程锁正忙");
  Error joined = Error::Join(
      {Error(), kBusy.Wrap("taking lock"), Error(), Error::New("close /x: bad file descriptor")});
  EXPECT_EQ("taking lock: 跨进程锁正忙\nclose /x: bad file descriptor", joined.ToString());
  EXPECT_TRUE(joined.Is(kBusy));
  EXPECT_TRUE(joined.Is("lock.busy"));
  // Four members go in and the two ok ones are dropped. The count covers direct causes only, so
  // the sentinel inside its wrapper adds nothing.
  EXPECT_EQ(2u, joined.Causes().size());
  EXPECT_TRUE(Error::Join({Error(), Error()}).ok());
  EXPECT_TRUE(Error::Join(std::vector<Error>{}).ok());
}

TEST(ErrorTest, SentinelIdentityIsNotTextEquality) {
  Error a = Error::New("same text");
  // Each New() makes its own node, so b differs from a despite the equal text.
  Error b = Error::New("same text");
  EXPECT_TRUE(a.Wrap("x").Is(a));
  EXPECT_FALSE(a.Wrap("x").Is(b));
  EXPECT_FALSE(a.Is(Error()));
}

TEST(ErrorTest, AsFindsTypedRecordDepthFirst) {
  Error first = Error::WithRecord(ServiceRecord{"service.busy", 1}, "service.busy", "busy");
  Error second = Error::WithRecord(ServiceRecord{"service.failed", 1}, "service.failed", "failed");
  // Order matters here: second sits two levels below the outer node and first three, yet first
  // must be found, because its branch comes earlier in the join. A breadth-first search would
  // return second.
  Error tree = Error::Join({Error::New("plain").Wrap("a"), first.Wrap("b"), second}).Wrap("outer");
  const ServiceRecord* r = tree.As<ServiceRecord>();
  ASSERT_NE(nullptr, r);
  EXPECT_EQ("service.busy", r->code);
  EXPECT_EQ(nullptr, Error::New("x").As<ServiceRecord>());
  // The outer wrapper, the join and the wrappers "a" and "b" carry no code, so the first one met
  // is that of first.
  EXPECT_EQ("service.busy", tree.code());
}

TEST(ErrorTest, RecordWithACauseKeepsItsOwnText) {
  Error cause = Error::New("context.deadline_exceeded", "context deadline exceeded");
  Error e = Error::WithRecord(ServiceRecord{"service.api_timeout", 1}, "service.api_timeout",
                              "timed out", cause);
  EXPECT_EQ("timed out", e.ToString());
  EXPECT_TRUE(e.Is(cause));
  EXPECT_TRUE(e.Is("context.deadline_exceeded"));
  EXPECT_EQ("service.api_timeout", e.As<ServiceRecord>()->code);
  EXPECT_EQ(1u, e.Causes().size());
  // An ok cause has no node and must not be stored as a null entry, which the tree searches would
  // dereference.
  EXPECT_EQ(0u, Error::WithRecord(ServiceRecord{}, "c", "m", Error()).Causes().size());
}

TEST(ErrorTest, RewrapPlacesCauseWhereTheCallerWants) {
  Error cause = Error::New("context.deadline_exceeded", "context deadline exceeded");
  // Unlike Wrap(), the cause's text is not appended; it appears here only because the caller wrote
  // it into the message.
  Error e = cause.Rewrap("刷新失败（context deadline exceeded），请重试");
  EXPECT_EQ("刷新失败（context deadline exceeded），请重试", e.ToString());
  EXPECT_TRUE(e.Is(cause));
}

TEST(ResultTest, HoldsValueOrError) {
  // Both constructors of Result are implicit, so a plain value or an Error can initialise it
  // directly, as a return statement would.
  Result<int> v = 3;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(3, v.value());
  Result<std::string> f = Error::New("x.y", "bad");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ("bad", f.error().ToString());
}

}  // namespace
}  // namespace base
