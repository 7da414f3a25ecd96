/*
 * Builds BMP messages byte by byte and checks what the framer, the per-message parsers and the
 * text description make of them, down to the exact error wording. Msg wraps a body in the common
 * header, PeerHeader gives the per-peer header, and Open, AddPath and AS4 build the OPEN messages
 * that a Peer Up carries. Parser tests pass a body without the common header, and parsers that
 * take a PerPeerHeader get only the bytes after it. Tables of faulty inputs pin the error texts
 * together with the offsets and sizes in them.
 */
#include <gtest/gtest.h>

#include "internal/bgp/testwire.h"
#include "internal/bmp/bmp.h"
#include "internal/bmp/describe.h"

namespace lantix::bmp {
namespace {

using namespace bgp::testwire;

// The length field counts the six header bytes too, so a 94-byte body announces 100. Neither
// version nor type is checked here, which lets the framing cases build headers that the reader
// must refuse.
Bytes Msg(uint8_t type, const Bytes& body, uint8_t version = 3) {
  Bytes b = {version};
  Put32(b, static_cast<uint32_t>(6 + body.size()));
  b.push_back(type);
  return Cat({b, body});
}

// A per-peer header for an IPv4 peer 10.0.0.2, AS 65002.
Bytes PeerHeader(uint8_t type = 0, uint8_t flags = 0) {
  // The parts add up to the 42 bytes of kPerPeerHeaderLen: 2 + 8 + 16 + 4 + 4 + 4 + 4. The first
  // 12 address bytes are 0xaa rather than zero, so a parser that took an IPv4 address from the
  // wrong end of the field would be caught.
  return Cat({{type, flags}, Bytes(8, 0), Hex("aaaaaaaaaaaaaaaaaaaaaaaa 0a000002"), U32(65002), Hex("0a000002"),
              U32(1700000000), U32(250000)});
}

// A good case must give exactly one message and then the clean end; a bad one must fail on the
// first read with both the expected text and the expected code, since callers tell the stream
// conditions apart by code.
TEST(Reader, Framing) {
  struct Case {
    const char* name;
    Bytes stream;
    uint32_t max;
    const char* err;  // nullptr: one message, then the clean end
    Code code;
  };
  // A max of 0 selects the reader's default of 65536. The limit applies to the whole message: with
  // max 100, a 94-byte body passes and a 95-byte body fails as 101. Where a header has several
  // faults, the version is reported before the length.
  const Case cases[] = {
      {"header only", Msg(4, {}), 0, nullptr, Code::kOk},
      {"exactly max", Msg(4, Bytes(94)), 100, nullptr, Code::kOk},
      {"max plus one", Msg(4, Bytes(95)), 100, "BMP message length 101 exceeds maximum 100", Code::kInvalid},
      {"version 2", Msg(4, {}, 2), 0, "BMP unsupported version: 2, expected 3", Code::kInvalid},
      {"version 4", Msg(4, {}, 4), 0, "BMP unsupported version: 4, expected 3", Code::kInvalid},
      {"type 7", Msg(7, {}), 0, "BMP unknown message type: 7", Code::kInvalid},
      {"bad version before bad length", Hex("02 00000002 09"), 0, "BMP unsupported version: 2, expected 3", Code::kInvalid},
      {"length 5", Hex("03 00000005 04"), 0, "BMP message length 5 below minimum 6", Code::kInvalid},
      {"inside header", Hex("03 0000"), 0, "unexpected end of stream", Code::kUnavailable},
      {"inside body", Cat({Hex("03 0000000a 04"), Hex("0000")}), 0, "unexpected end of stream", Code::kUnavailable},
      // A header whose body never comes ends the stream inside a message.
      {"right after header", Hex("03 0000000a 04"), 0, "unexpected end of stream", Code::kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Chunk 0 sets no cap per read, while chunk 1 hands out single bytes, so that header and body
    // must be put together from many reads. The outcome has to be the same for both.
    for (size_t chunk : {size_t(0), size_t(1)}) {
      MemoryStream s(c.stream, chunk);
      Reader r(s, c.max);
      auto m = r.ReadMessage();
      if (c.err) {
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().message(), c.err);
        EXPECT_EQ(m.error().code(), c.code);
        continue;
      }
      ASSERT_TRUE(m.has_value()) << m.error().message();
      EXPECT_EQ(m->Version, 3);
      EXPECT_EQ(m->Length, c.stream.size());
      // The bytes are compared before the next ReadMessage call because the view in Data is valid
      // only until then.
      EXPECT_EQ(Bytes(m->Data.begin(), m->Data.end()), c.stream);
      // The second call shows that the first consumed the message exactly: a leftover byte would
      // turn the clean end into an unexpected one.
      auto end = r.ReadMessage();
      ASSERT_FALSE(end.has_value());
      EXPECT_TRUE(IsEndOfStream(end.error()));
      EXPECT_EQ(end.error().message(), "end of stream");
    }
  }
}

// Checks that a message larger than the read-ahead buffer makes it grow to that message's size and
// no further, and that the messages around it still come out whole.
TEST(Reader, BufferGrowsOnlyToTheLargestMessage) {
  // Messages below, across and above the read-ahead size, read from a stream that
  // hands out 7,000 bytes a call, so that messages straddle the reads.
  Bytes stream = Cat({Msg(4, Bytes(10)), Msg(4, Bytes(5000)), Msg(4, Bytes(Reader::kReadAhead - 100)),
                      Msg(4, Bytes(100000, 0x5a)), Msg(4, Bytes(20))});
  // The first 7,000 bytes cover the first two messages (16 + 5006 = 5022 bytes) and 1978 bytes of
  // the third, so the reader must keep a partial message while it reads on.
  MemoryStream s(stream, 7000);
  // The limit has to be raised here, as the default of 65536 would refuse the 100006-byte message.
  Reader r(s, 1 << 20);
  EXPECT_EQ(r.BufferCapacity(), Reader::kReadAhead);
  // The sizes are the bodies above plus six header bytes; the third is 65536 - 100 + 6 = 65442,
  // just under the read-ahead size.
  for (size_t want : {16ul, 5006ul, Reader::kReadAhead - 94, 100006ul, 26ul}) {
    auto m = r.ReadMessage();
    ASSERT_TRUE(m.has_value()) << want;
    EXPECT_EQ(m->Length, want);
    EXPECT_EQ(m->Body().size(), want - 6);
    EXPECT_EQ(m->Data[0], 3);
    // Only this body is filled with 0x5a, so the count shows that no byte was lost or overwritten
    // while the buffer grew.
    if (want == 100006) {
      EXPECT_EQ(std::count(m->Body().begin(), m->Body().end(), 0x5a), 100000);
    }
  }
  // The 26-byte message that came last has not shrunk the buffer: it keeps the size of the largest
  // message seen.
  EXPECT_EQ(r.BufferCapacity(), 100006u);
  EXPECT_TRUE(IsEndOfStream(r.ReadMessage().error()));
}

// Flags 0x50 are 0x40 (post-policy) plus 0x10 (Adj-RIB-Out), and peer type 3 marks the Loc-RIB.
// The second header uses 0xa0, which is 0x80 (IPv6) plus 0x20 (legacy AS path), so each flag
// accessor is seen returning true at least once.
TEST(PerPeerHeader, Fields) {
  auto h = ParsePerPeerHeader(PeerHeader(3, 0x50));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->PeerAddress.String(), "10.0.0.2");  // bytes 10-21 ignored when V is clear
  EXPECT_FALSE(h->IsIPv6());
  EXPECT_TRUE(h->IsPostPolicy());
  EXPECT_TRUE(h->IsAdjRIBOut());
  EXPECT_FALSE(h->IsLegacyASPath());
  EXPECT_TRUE(h->IsLocRIB());
  EXPECT_EQ(h->PeerAS, 65002u);
  // Seconds and microseconds are joined without rounding: 1700000000 s and 250000 us make
  // 1700000000250000 us.
  EXPECT_EQ(h->Timestamp().time_since_epoch(), std::chrono::microseconds(1700000000250000ll));
  Bytes v6 = PeerHeader(0, 0xa0);
  // The address field starts at offset 10, after type, flags and the 8-byte distinguisher. An IPv6
  // address fills all 16 bytes, so both the 0xaa filler and the IPv4 address are overwritten.
  std::copy_n(Hex("20010db8000000000000000000000002").begin(), 16, v6.begin() + 10);
  auto h6 = ParsePerPeerHeader(v6);
  ASSERT_TRUE(h6.has_value());
  EXPECT_EQ(h6->PeerAddress.String(), "2001:db8::2");
  EXPECT_TRUE(h6->IsLegacyASPath());
  auto bad = ParsePerPeerHeader(Bytes(41));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "BMP per-peer header too short: 41 bytes, need 42");
}

// Statistics are sorted by type and length into plain counters and counters per address family,
// and the leading count decides how many entries are read.
TEST(StatsReport, Entries) {
  PerPeerHeader hdr;
  // Types 0 and 7 carry a 4-byte and an 8-byte value. Types 9 and 10 put a 2-byte AFI and a 1-byte
  // SAFI in front of theirs. The final ffff lies beyond the five announced entries and must not be
  // read as a sixth.
  Bytes body = Cat({U32(5), TLV(0, U32(3)), TLV(7, Hex("0000000100000002")), TLV(9, Hex("0001 01 00000005")),
                    TLV(10, Hex("0002 01 0000000000000006")), TLV(11, Hex("0000000001")), Hex("ffff")});
  auto r = ParseStatsReport(body, hdr);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Counters, (std::map<uint16_t, uint64_t>{{0, 3}, {7, 0x100000002ull}}));  // length 5 skipped
  ASSERT_TRUE(r->PerAFISAFI);
  EXPECT_EQ(r->PerAFISAFI->at(AFISAFIKey{9, 1, 1}), 5u);
  EXPECT_EQ(r->PerAFISAFI->at(AFISAFIKey{10, 2, 1}), 6u);
  auto only = ParseStatsReport(Cat({U32(1), TLV(4, U32(1))}), hdr);
  // Without any per-family entry the optional stays empty instead of holding an empty map, so
  // callers must test it before use.
  EXPECT_FALSE(only->PerAFISAFI);

  struct Case {
    const char* name;
    Bytes body;
    const char* err;
  };
  // Offsets count from the start of the body, including the 4-byte count. Three entries of 8 bytes
  // end at 4 + 3 * 8 = 28, where entry 4 of 1000 fails; in the last case the data starts at 4 + 4
  // = 8 with 2 bytes left of the 8 announced.
  const Case cases[] = {
      {"short", Hex("000000"), "BMP Stats Report too short: 3 bytes, need at least 4"},
      {"count 1000, three present",
       Cat({U32(1000), TLV(0, U32(1)), TLV(1, U32(1)), TLV(2, U32(1))}),
       "BMP Stats Report stat 4/1000 header truncated at offset 28"},
      {"data cut", Cat({U32(1), Hex("0007 0008 0000")}),
       "BMP Stats Report stat 1/1 (type 7) data truncated at offset 8: need 8 bytes, have 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = ParseStatsReport(c.body, hdr);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), c.err);
  }
}

// Both parsers walk a list of TLVs, in any order, and fail on a cut one. This is stricter than the
// Peer Up parser, which drops a cut TLV at the end.
TEST(InitiationTermination, TLVs) {
  // Type 2 comes twice, as r1 and then r2, and the last one wins. The type 9 TLV is accepted but
  // leaves no trace in the result.
  auto init = ParseInitiation(Cat({TLV(1, Hex("4652522038")), TLV(2, Hex("7231")), TLV(0, Hex("61")), TLV(2, Hex("7232")),
                                   TLV(9, Hex("00"))}));
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(init->SysDescr, "FRR 8");
  EXPECT_EQ(init->SysName, "r2");
  EXPECT_EQ(init->Strings, (std::vector<std::string>{"a"}));

  // A message with only a string leaves Reason at 0, which is also a real code (Administratively
  // closed). ReasonSet is what tells the two apart.
  auto term = ParseTermination(TLV(0, Hex("6279")));
  ASSERT_TRUE(term.has_value());
  EXPECT_FALSE(term->ReasonSet);
  EXPECT_EQ(term->Reason, 0);
  auto reason = ParseTermination(Cat({TLV(1, Hex("0003"))}));
  EXPECT_TRUE(reason->ReasonSet);
  EXPECT_EQ(ReasonString(reason->Reason), "Redundant connection");
  EXPECT_EQ(ReasonString(9), "Unknown reason (9)");
  EXPECT_EQ(ReasonString(0), "Administratively closed");

  struct Case {
    const char* name;
    bool init;
    Bytes body;
    const char* err;
  };
  // A header fault gives the offset of the header, a value fault the offset of the value. In the
  // first case one whole TLV takes 4 + 1 bytes, so the cut header is at offset 5.
  const Case cases[] = {
      {"init header", true, Cat({TLV(0, Hex("61")), Hex("0000")}), "BMP Initiation TLV header truncated at offset 5: have 2 bytes, need 4"},
      {"init value", true, Hex("0002 0005 6162"), "BMP Initiation TLV type 2 truncated at offset 4: need 5 bytes, have 2"},
      {"term header", false, Hex("00"), "BMP Termination TLV header truncated at offset 0: have 1 bytes, need 4"},
      {"term value", false, Hex("0000 0003 61"), "BMP Termination TLV type 0 truncated at offset 4: need 3 bytes, have 1"},
      {"term reason", false, TLV(1, Hex("00")), "BMP Termination reason TLV too short: 1 bytes, need 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string msg = c.init ? ParseInitiation(c.body).error().message() : ParseTermination(c.body).error().message();
    EXPECT_EQ(msg, c.err);
  }
}

// An OPEN message with the given capabilities.
Bytes Open(uint16_t my_as, const Bytes& caps) {
  // All capabilities go into one optional parameter of type 2. Its length and the total length are
  // single bytes, so `caps` may hold at most 253 bytes. Empty `caps` still give a parameter, with
  // length 0.
  Bytes params = Cat({{2, static_cast<uint8_t>(caps.size())}, caps});
  return BGPMessage(1, Cat({{4}, U16(my_as), U16(180), Hex("0a000001"), {static_cast<uint8_t>(params.size())}, params}));
}
// Capability 69 with one AFI/SAFI entry. Mode 1 means the sender of the OPEN can receive several
// paths, 2 that it can send them, 3 both.
Bytes AddPath(uint16_t afi, uint8_t safi, uint8_t mode) { return Cat({{69, 4}, U16(afi), {safi, mode}}); }
Bytes AS4(uint32_t asn) { return Cat({{65, 4}, U32(asn)}); }

// Covers the Peer Up with both OPEN messages, with capabilities on one side only, and with no OPEN
// messages, then the faults that must be refused.
TEST(PeerUp, ParseAndNegotiate) {
  auto hdr = *ParsePerPeerHeader(PeerHeader());
  // The fixed part is 20 bytes: a 16-byte local address, with IPv4 in its last four bytes, and the
  // two ports.
  Bytes fixed = Cat({Bytes(12, 0), Hex("0a000001"), U16(179), U16(40000)});
  Bytes sent = Open(65001, Cat({AS4(65001), AddPath(1, 1, 1), AddPath(2, 1, 3)}));
  // 4200000000 does not fit the 2-byte AS field of the OPEN, which therefore holds 23456, the
  // reserved AS_TRANS number. The real number comes from the capability, and FourByteASN must
  // return that one.
  Bytes recv = Open(23456, Cat({AS4(4200000000u), AddPath(1, 1, 2), AddPath(2, 1, 3)}));
  // The last TLV announces 9 bytes and has one. At this place, after two whole OPEN messages, that
  // does not fail the parse.
  Bytes body = Cat({fixed, sent, recv, TLV(3, Hex("766466")), TLV(0, Hex("78")), Hex("0003 0009 00")});
  auto m = ParsePeerUp(body, hdr);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->LocalAddress.String(), "10.0.0.1");
  EXPECT_EQ(m->LocalPort, 179);
  EXPECT_EQ(m->RemotePort, 40000);
  EXPECT_EQ(m->VRFTableName, "vdf");
  EXPECT_EQ(m->TLVs.size(), 2u);  // the truncated TLV is dropped silently
  EXPECT_EQ(m->FourByteASN(), 4200000000u);
  auto rx = m->NegotiatedAddPathRx();
  auto tx = m->NegotiatedAddPathTx();
  ASSERT_TRUE(rx);
  ASSERT_TRUE(tx);
  // A key is AFI * 256 + SAFI, so 257 is IPv4 unicast and 513 IPv6 unicast. Receiving needs the
  // receive bit in the sent OPEN and the send bit in the received one. IPv4 is missing from the tx
  // set because the sent OPEN offers only to receive.
  EXPECT_EQ(*rx, (bgp::AddPathSet{{257, true}, {513, true}}));  // sent 1 + received 2; 3 + 3
  EXPECT_EQ(*tx, (bgp::AddPathSet{{513, true}}));

  // No ADD-PATH on one side: no set; no 4-octet AS on the sent side: not negotiated.
  Bytes plain = Open(65001, {});
  auto m2 = ParsePeerUp(Cat({fixed, plain, recv}), hdr);
  ASSERT_TRUE(m2.has_value());
  EXPECT_FALSE(m2->NegotiatedAddPathRx());
  EXPECT_FALSE(m2->FourByteASN());

  // Without OPEN messages (as frr sometimes sends it): the addresses and TLVs, no
  // capabilities.
  for (const auto& [name, body, tlvs] : {std::tuple{"addresses only", fixed, size_t{0}},
                                         std::tuple{"addresses and a TLV", Cat({fixed, TLV(0, Hex("78"))}), size_t{1}}}) {
    auto bare = ParsePeerUp(body, hdr);
    ASSERT_TRUE(bare.has_value()) << name << ": " << bare.error().message();
    EXPECT_EQ(bare->LocalAddress.String(), "10.0.0.1") << name;
    EXPECT_EQ(bare->RemotePort, 40000) << name;
    EXPECT_FALSE(bare->SentOpen) << name;
    EXPECT_FALSE(bare->ReceivedOpen) << name;
    EXPECT_FALSE(bare->NegotiatedAddPathRx()) << name;
    EXPECT_FALSE(bare->FourByteASN()) << name;
    EXPECT_EQ(bare->TLVs.size(), tlvs) << name;
  }

  struct Case {
    const char* name;
    Bytes body;
    const char* err;
  };
  // The first four cases fall below 58 bytes and do not qualify as a Peer Up without OPEN
  // messages, so they get the length error. The others are long enough and fail inside one OPEN;
  // the text says which, sent or received.
  const Case cases[] = {
      {"57 bytes", Bytes(57), "BMP Peer Up too short: 57 bytes, need at least 58"},
      {"19 bytes", Bytes(19), "BMP Peer Up too short: 19 bytes, need at least 58"},
      {"addresses and a cut TLV", Cat({fixed, Hex("0000 0009 00")}), "BMP Peer Up too short: 25 bytes, need at least 58"},
      {"addresses and a cut OPEN", Cat({fixed, Bytes(16, 0xff)}), "BMP Peer Up too short: 36 bytes, need at least 58"},
      {"sent not an OPEN", Cat({fixed, BGPMessage(4, {}), BGPMessage(4, {})}),
       "BMP Peer Up sent OPEN: expected BGP OPEN (type 1), got type 4"},
      {"sent length below 19", Cat({fixed, Hex("ffffffffffffffffffffffffffffffff 0012 01"), BGPMessage(4, {})}),
       "BMP Peer Up sent OPEN: BGP message length 18 below minimum 19"},
      {"received past the data", Cat({fixed, sent, Hex("ffffffffffffffffffffffffffffffff 0040 01")}),
       "BMP Peer Up received OPEN: BGP message length 64 exceeds available data 19"},
      {"received bad version", Cat({fixed, sent, BGPMessage(1, Hex("03 fde9 00b4 0a000001 00"))}),
       "BMP Peer Up received OPEN: OPEN unsupported BGP version: 3"},
      {"received header short", Cat({fixed, sent, Bytes(5, 0xff)}),
       "BMP Peer Up received OPEN: BGP header too short: 5 bytes, need 19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = ParsePeerUp(c.body, hdr);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), c.err);
  }
}

// Runs one family through the mode pairs. With 1/1 both sides can only receive, so neither
// direction is negotiated, and a direction without any family gives an empty optional, not an
// empty set.
TEST(PeerUp, AddPathModes) {
  struct Case {
    uint8_t sent, recv;
    bool rx, tx;
  };
  const Case cases[] = {{1, 2, true, false}, {3, 3, true, true}, {2, 1, false, true}, {1, 1, false, false}};
  auto hdr = *ParsePerPeerHeader(PeerHeader());
  Bytes fixed = Cat({Bytes(16, 0), U16(179), U16(1)});
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.sent) << "/" << int(c.recv));
    auto m = ParsePeerUp(Cat({fixed, Open(1, AddPath(1, 1, c.sent)), Open(2, AddPath(1, 1, c.recv))}), hdr);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->NegotiatedAddPathRx().has_value(), c.rx);
    EXPECT_EQ(m->NegotiatedAddPathTx().has_value(), c.tx);
  }
}

// The reason byte decides how the rest is read: 1 and 3 need a NOTIFICATION message, 2 a 2-byte
// FSM code. For reason 4 the bytes that follow are ignored.
TEST(PeerDown, Reasons) {
  auto hdr = *ParsePerPeerHeader(PeerHeader());
  // The NOTIFICATION body is code 6, subcode 2 and one byte of data.
  auto n = ParsePeerDown(Cat({{1}, BGPMessage(3, Hex("0602 aa"))}), hdr);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(n->Reason, 1);
  ASSERT_TRUE(n->Notification);
  EXPECT_EQ(n->Notification->Code, 6);
  EXPECT_EQ(n->Notification->Data, Hex("aa"));
  auto fsm = ParsePeerDown(Hex("02 0005"), hdr);
  EXPECT_EQ(fsm->FSMCode, 5);
  auto other = ParsePeerDown(Hex("04 ffff"), hdr);
  EXPECT_EQ(other->Reason, 4);
  EXPECT_FALSE(other->Notification);

  struct Case {
    const char* name;
    Bytes body;
    const char* err;
  };
  // Each error names the reason and then the inner fault, so the same NOTIFICATION check can be
  // told apart for reasons 1 and 3.
  const Case cases[] = {
      {"empty", {}, "BMP Peer Down too short: 0 bytes, need at least 1"},
      {"fsm cut", Hex("02 00"), "BMP Peer Down reason 2 FSM code truncated: 1 bytes, need 2"},
      {"reason 3 not notification", Cat({{3}, BGPMessage(4, {})}),
       "BMP Peer Down reason 3 NOTIFICATION: expected BGP NOTIFICATION (type 3), got type 4"},
      {"reason 1 short notification", Cat({{1}, BGPMessage(3, Hex("06"))}),
       "BMP Peer Down reason 1 NOTIFICATION: NOTIFICATION too short: 1 bytes, need at least 2"},
      {"reason 1 header", Hex("01 ffff"), "BMP Peer Down reason 1 NOTIFICATION: BGP header too short: 2 bytes, need 19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = ParsePeerDown(c.body, hdr);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), c.err);
  }
}

TEST(RouteMonitoring, Parse) {
  auto hdr = *ParsePerPeerHeader(PeerHeader(0, 0x40));
  // The AS path holds one segment (type 2, one AS) with the 2-byte number fdea = 65002, which is
  // why the call passes false for `four_octet_as`. The prefix 18 0a0001 is a length of 24 bits and
  // only the three bytes it needs.
  Bytes update = BGPMessage(2, UpdateBody({}, Cat({Attr(0x40, 1, Hex("00")), Attr(0x40, 2, Hex("0201 fdea")),
                                                Attr(0x40, 3, Hex("0a000002"))}),
                                       Hex("180a0001")));
  auto m = ParseRouteMonitoring(Cat({update, Hex("dead")}), false, nullptr, hdr);  // bytes after the length ignored
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_TRUE(m->Update);
  EXPECT_EQ(m->Update->ASPath[0].ASNs, (std::vector<uint32_t>{65002}));
  EXPECT_EQ(m->Update->NLRI[0].String(), "10.0.1.0/24");
  EXPECT_TRUE(m->Header.IsPostPolicy());

  // A whole BGP message of another type is not an error: the parse succeeds and leaves Update
  // empty, so callers must check the pointer.
  auto keepalive = ParseRouteMonitoring(BGPMessage(4, {}), true, nullptr, hdr);
  ASSERT_TRUE(keepalive.has_value());
  EXPECT_FALSE(keepalive->Update);
  auto open = ParseRouteMonitoring(Open(1, {}), true, nullptr, hdr);
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(open->Update);

  bgp::AddPathSet ap{{257, true}};
  auto with_id = ParseRouteMonitoring(BGPMessage(2, UpdateBody({}, {}, Hex("00000007 180a0001"))), true, &ap, hdr);
  ASSERT_TRUE(with_id.has_value());
  EXPECT_EQ(with_id->Update->NLRI[0].PathID, 7u);

  struct Case {
    const char* name;
    Bytes body;
    const char* err;
  };
  // The BGP length field is checked from both sides, 16 against the minimum of 19 and 32 against
  // the 19 bytes at hand, before the UPDATE itself is parsed.
  const Case cases[] = {
      {"short", Bytes(18, 0xff), "BMP Route Monitoring BGP header too short: 18 bytes, need 19"},
      {"below", Hex("ffffffffffffffffffffffffffffffff 0010 02"), "BMP Route Monitoring BGP message length 16 below minimum 19"},
      {"past", Hex("ffffffffffffffffffffffffffffffff 0020 02"), "BMP Route Monitoring BGP message length 32 exceeds available data 19"},
      {"bad update", BGPMessage(2, Hex("00")), "BMP Route Monitoring BGP UPDATE: UPDATE too short: 1 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = ParseRouteMonitoring(c.body, true, nullptr, hdr);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), c.err);
  }
}

// A message that cannot be parsed takes a line in the text and keeps its number, since its length
// still leads to the next one. A framing fault leaves no such point to go on from and fails the
// whole call.
TEST(DescribeStream, BadMessagesAreLinesFramingFaultsEndIt) {
  // The Peer Down ends after its per-peer header, so its parser gets 0 bytes; the Route Monitoring
  // message carries an UPDATE with a body of one byte.
  Bytes stream = Cat({Msg(kInitiation, TLV(2, Hex("7231"))), Msg(kPeerDown, PeerHeader()),
                      Msg(kRouteMonitoring, Cat({PeerHeader(), BGPMessage(2, Hex("00"))})), Msg(kTermination, {})});
  auto text = DescribeStream(stream);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text,
            "#1 initiation sys_name=\"r1\" sys_descr=\"\" strings=0\n"
            "#2 error: BMP Peer Down too short: 0 bytes, need at least 1\n"
            "#3 error: BMP Route Monitoring BGP UPDATE: UPDATE too short: 1 bytes\n"
            "#4 termination reason=-\n");
  // A Peer Up without its OPEN messages is described with "none" for them.
  Bytes bare_up = Cat({PeerHeader(), Bytes(12, 0), Hex("0a000001"), U16(179), U16(40000)});
  auto bare = DescribeStream(Msg(kPeerUp, bare_up));
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  EXPECT_NE(bare->find("  sent_open none\n  received_open none\n"), std::string::npos) << *bare;
  // The second header stops after five of its six bytes, which is reported with the number of the
  // message it belongs to.
  auto cut = DescribeStream(Cat({Msg(kInitiation, {}), Hex("03 00000010")}));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "message 2: unexpected end of stream");

  // The account frames as a session's reader does: a stream the reader refuses is no
  // account, whether it stops right after a header or announces more than the limit.
  const struct {
    const char* name;
    Bytes stream;
    uint32_t max;
    const char* err;
  } refused[] = {
      {"header announcing 459,808 bytes, then nothing", Hex("03 00070420 03"), 65536,
       "message 1: BMP message length 459808 exceeds maximum 65536"},
      {"the same under the default limit", Hex("03 00070420 03"), kDescribeMaxMessage,
       "message 1: unexpected end of stream"},
      {"a whole message over the limit", Msg(kInitiation, Bytes(100)), 64,
       "message 1: BMP message length 106 exceeds maximum 64"},
  };
  for (const auto& c : refused) {
    auto got = DescribeStream(c.stream, c.max);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.err) << c.name;
    // The same bytes go through a Reader directly, which must refuse them as well and not take
    // them for a clean end.
    MemoryStream s(c.stream);
    Reader r(s, c.max);
    auto m = r.ReadMessage();
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_FALSE(IsEndOfStream(m.error())) << c.name;
  }
}

}  // namespace
}  // namespace lantix::bmp
