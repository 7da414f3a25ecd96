#include <gtest/gtest.h>

#include <thread>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::RoutesFixture;

class LSDBHeaderTest : public RoutesFixture {
 protected:
  LSDBHeader LSA(const std::string& area, int type, const std::string& lsid, const std::string& adv,
                 int64_t seq = 0x80000001) {
    LSDBHeader h;
    h.AreaID = area;
    h.LSAType = type;
    h.LSID = lsid;
    h.AdvRouter = adv;
    h.SeqNumber = seq;
    h.LSAge = 10;
    h.Checksum = 0xBEEF;
    h.Options = 0x13;
    h.CollectorID = "c1";
    return h;
  }

  ISISLSPHeader LSP(const std::string& area, const std::string& sys, int pn, int frag, bool overload = false) {
    ISISLSPHeader h;
    h.AreaID = area;
    h.SystemID = sys;
    h.PseudonodeID = pn;
    h.Fragment = frag;
    h.SeqNumber = 7;
    h.RemainingLifetime = 1199;
    h.Checksum = 0x1234;
    h.OverloadBit = overload;
    h.IsTypeBits = 3;
    return h;
  }
};

TEST_F(LSDBHeaderTest, UpsertKeepsFirstSeenAndRefreshesValues) {
  std::string area = NewArea();
  ASSERT_TRUE(store_->UpsertLSDBHeader(bg_, LSA(area, 1, "10.0.0.1", "10.0.0.1")));
  auto first = store_->ListLSDBHeaders(bg_, area);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  LSDBHeader next = LSA(area, 1, "10.0.0.1", "10.0.0.1", 0x80000002);
  next.LSAge = 3600;
  next.Checksum = 0x1111;
  next.Options = 0x7FFF;
  next.CollectorID = "";  // unknown collector
  ASSERT_TRUE(store_->UpsertLSDBHeader(bg_, next));
  auto second = store_->ListLSDBHeaders(bg_, area);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->size(), 1u);
  const LSDBHeader& h = (*second)[0];
  EXPECT_EQ(h.FirstSeen, (*first)[0].FirstSeen);
  EXPECT_GT(h.UpdatedAt, (*first)[0].UpdatedAt);
  EXPECT_EQ(h.AreaID, area);
  EXPECT_EQ(h.SeqNumber, 0x80000002);
  EXPECT_EQ(h.LSAge, 3600);
  EXPECT_EQ(h.Checksum, 0x1111);
  EXPECT_EQ(h.Options, 0x7FFF);
  EXPECT_EQ(h.CollectorID, "");
  EXPECT_EQ(One("SELECT (collector_id = '')::text FROM lsdb_header WHERE area_id = $1::uuid", Args(area)), "true");
}

TEST_F(LSDBHeaderTest, ListOrdersByTypeThenTextOfIDs) {
  std::string area = NewArea();
  std::string other = NewArea();
  // Byte order: "10.0.0.10" < "10.0.0.9", and upper-case before lower-case.
  for (auto [t, id, adv] : std::vector<std::tuple<int, std::string, std::string>>{
           {2, "10.0.0.1", "10.0.0.1"}, {1, "10.0.0.9", "b"}, {1, "10.0.0.10", "a"}, {1, "10.0.0.9", "B"}})
    ASSERT_TRUE(store_->UpsertLSDBHeader(bg_, LSA(area, t, id, adv)));
  ASSERT_TRUE(store_->UpsertLSDBHeader(bg_, LSA(other, 1, "1.1.1.1", "1.1.1.1")));
  auto list = store_->ListLSDBHeaders(bg_, area);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> got;
  for (const auto& h : *list) got.push_back(std::to_string(h.LSAType) + "/" + h.LSID + "/" + h.AdvRouter);
  EXPECT_EQ(got, (std::vector<std::string>{"1/10.0.0.10/a", "1/10.0.0.9/B", "1/10.0.0.9/b", "2/10.0.0.1/10.0.0.1"}));
}

TEST_F(LSDBHeaderTest, DeleteRemovesOneHeaderAndAMissingOneIsNoError) {
  std::string area = NewArea();
  ASSERT_TRUE(store_->UpsertLSDBHeader(bg_, LSA(area, 1, "10.0.0.1", "10.0.0.1")));
  ASSERT_TRUE(store_->UpsertLSDBHeader(bg_, LSA(area, 2, "10.0.0.1", "10.0.0.1")));
  ASSERT_TRUE(store_->DeleteLSDBHeader(bg_, area, 1, "10.0.0.1", "10.0.0.1"));
  EXPECT_TRUE(store_->DeleteLSDBHeader(bg_, area, 1, "10.0.0.1", "10.0.0.1"));
  EXPECT_TRUE(store_->DeleteLSDBHeader(bg_, area, 5, "9.9.9.9", "9.9.9.9"));
  auto list = store_->ListLSDBHeaders(bg_, area);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].LSAType, 2);
}

TEST_F(LSDBHeaderTest, UpsertForADeletedAreaKeepsTheForeignKeyCode) {
  std::string area = NewArea();
  ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM area WHERE id = $1::uuid", Args(area)));
  auto st = store_->UpsertLSDBHeader(bg_, LSA(area, 1, "10.0.0.1", "10.0.0.1"));
  ASSERT_FALSE(st);
  EXPECT_EQ(SQLState(st.error()), "23503") << st.error().message();
  EXPECT_TRUE(st.error().message().starts_with("upsert lsdb header: ")) << st.error().message();
}

TEST_F(LSDBHeaderTest, LSPUpsertKeepsFirstSeenAndAbsentLengthClearsTheStoredOne) {
  std::string area = NewArea("normal", "isis");
  ISISLSPHeader h = LSP(area, "0100.0000.0001", 0, 0);
  h.PDULength = 512;
  h.AttachedBit = true;
  ASSERT_TRUE(store_->UpsertISISLSPHeader(bg_, h));
  auto first = store_->ListISISLSPHeaders(bg_, area);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].PDULength, std::optional<int64_t>(512));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  h.PDULength.reset();
  h.SeqNumber = 0xFFFFFFFF;
  h.AttachedBit = false;
  h.OverloadBit = true;
  h.IsTypeBits = 1;
  h.RemainingLifetime = 0;
  ASSERT_TRUE(store_->UpsertISISLSPHeader(bg_, h));
  auto second = store_->ListISISLSPHeaders(bg_, area);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->size(), 1u);
  const ISISLSPHeader& s = (*second)[0];
  EXPECT_FALSE(s.PDULength.has_value());
  EXPECT_EQ(s.FirstSeen, (*first)[0].FirstSeen);
  EXPECT_GT(s.UpdatedAt, (*first)[0].UpdatedAt);
  EXPECT_EQ(s.SeqNumber, 0xFFFFFFFFll);
  EXPECT_TRUE(s.OverloadBit);
  EXPECT_FALSE(s.AttachedBit);
  EXPECT_EQ(s.IsTypeBits, 1);
  EXPECT_EQ(s.RemainingLifetime, 0);
  EXPECT_EQ(s.LSPID(), "0100.0000.0001.00-00");
}

TEST_F(LSDBHeaderTest, LSPSystemIDMustBeDottedHex) {
  std::string area = NewArea("normal", "isis");
  const struct {
    std::string sys;
    bool ok;
  } cases[] = {{"0100.0000.0001", true}, {"abcd.EF01.2345", true}, {"0100.0000.000g", false},
               {"0100-0000-0001", false}, {"01000.000.0001", false}, {"0100.0000.001", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sys);
    auto st = store_->UpsertISISLSPHeader(bg_, LSP(area, c.sys, 0, 0));
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    if (!st) {
      EXPECT_TRUE(st.error().message().starts_with("upsert isis lsp header: ")) << st.error().message();
    }
  }
  auto list = store_->ListISISLSPHeaders(bg_, area);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(LSDBHeaderTest, LSPListOrderAndDelete) {
  std::string area = NewArea("normal", "isis");
  for (auto [sys, pn, frag] : std::vector<std::tuple<std::string, int, int>>{
           {"0100.0000.0002", 0, 0}, {"0100.0000.0001", 1, 0}, {"0100.0000.0001", 0, 10}, {"0100.0000.0001", 0, 2},
           {"0100.0000.000A", 0, 0}, {"0100.0000.000a", 0, 0}})
    ASSERT_TRUE(store_->UpsertISISLSPHeader(bg_, LSP(area, sys, pn, frag)));
  ASSERT_TRUE(store_->DeleteISISLSPHeader(bg_, area, "0100.0000.0002", 0, 0));
  EXPECT_TRUE(store_->DeleteISISLSPHeader(bg_, area, "0100.0000.0002", 0, 0));  // already gone
  auto list = store_->ListISISLSPHeaders(bg_, area);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> got;
  for (const auto& h : *list) got.push_back(h.LSPID());
  EXPECT_EQ(got, (std::vector<std::string>{"0100.0000.0001.00-02", "0100.0000.0001.00-0a", "0100.0000.0001.01-00",
                                           "0100.0000.000A.00-00", "0100.0000.000a.00-00"}));
}

TEST_F(LSDBHeaderTest, OverloadedSystemsCountOnlyPseudonodeZero) {
  std::string a1 = NewArea("normal", "isis");
  std::string a2 = NewArea("normal", "isis");
  std::string a3 = NewArea("normal", "isis");
  ASSERT_TRUE(store_->UpsertISISLSPHeader(bg_, LSP(a1, "0100.0000.0001", 0, 0)));
  ASSERT_TRUE(store_->UpsertISISLSPHeader(bg_, LSP(a1, "0100.0000.0001", 0, 3, true)));  // fragment 3 counts
  ASSERT_TRUE(store_->UpsertISISLSPHeader(bg_, LSP(a1, "0100.0000.0002", 1, 0, true)));  // pseudonode only
  ASSERT_TRUE(store_->UpsertISISLSPHeader(bg_, LSP(a2, "0100.0000.0003", 0, 0, true)));
  ASSERT_TRUE(store_->UpsertISISLSPHeader(bg_, LSP(a2, "0100.0000.0001", 0, 0, true)));  // same system again
  ASSERT_TRUE(store_->UpsertISISLSPHeader(bg_, LSP(a3, "0100.0000.0004", 0, 0, true)));  // area not asked

  auto got = store_->GetOverloadedSystemIDs(bg_, {a1, a2});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::unordered_set<std::string>{"0100.0000.0001", "0100.0000.0003"}));
  auto only1 = store_->GetOverloadedSystemIDs(bg_, {a1});
  ASSERT_TRUE(only1);
  EXPECT_EQ(*only1, (std::unordered_set<std::string>{"0100.0000.0001"}));

  // No area: no query, so even a cancelled context answers.
  auto [cctx, cancel] = Context::WithCancel(bg_);
  cancel();
  auto none = store_->GetOverloadedSystemIDs(cctx, {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(store_->GetOverloadedSystemIDs(cctx, {a1}));
}

TEST_F(LSDBHeaderTest, HeadersGoWithTheirArea) {
  std::string area = NewArea("normal", "isis");
  ASSERT_TRUE(store_->UpsertLSDBHeader(bg_, LSA(area, 1, "10.0.0.1", "10.0.0.1")));
  ASSERT_TRUE(store_->UpsertISISLSPHeader(bg_, LSP(area, "0100.0000.0001", 0, 0)));
  ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM area WHERE id = $1::uuid", Args(area)));
  auto lsas = store_->ListLSDBHeaders(bg_, area);
  auto lsps = store_->ListISISLSPHeaders(bg_, area);
  ASSERT_TRUE(lsas && lsps);
  EXPECT_TRUE(lsas->empty());
  EXPECT_TRUE(lsps->empty());
}

}  // namespace
}  // namespace lantix::store::postgres
