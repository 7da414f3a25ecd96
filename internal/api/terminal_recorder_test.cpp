// The terminal recorder and the host-key pins against a migrated PostgreSQL database:
// chunk sizes, the encrypted byte form read back by an independent AES-GCM
// implementation (python3-cryptography), plain recordings, and two racing first
// connections.
#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <thread>

#include "internal/crypto/encryptor.h"
#include "internal/store/migrations/migrated_copy.h"
#include "internal/store/postgres/store.h"
#include "internal/terminal/hostkey.h"
#include "internal/terminal/recorder.h"
#include "internal/testutil/testutil.h"

namespace lantix::api {
namespace {

constexpr const char* kKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

class TerminalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* admin = std::getenv("LANTIX_TEST_DATABASE_URL");
    if (!admin) {
      LANTIX_MISSING_PEER() << "LANTIX_TEST_DATABASE_URL is not set";
    }
    admin_ = admin;
    std::string err;
    // Kept in a member before the steps that can fail, so TearDown still knows which database to
    // drop.
    url_ = store::testing::NewMigratedDatabase(admin_, "termrec", &err);
    ASSERT_TRUE(err.empty()) << err;
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    auto st = store::postgres::New(bg_, url_, logging::Logger(quiet));
    ASSERT_TRUE(st) << st.error().message();
    st_ = std::move(*st);
    auto user = st_->QueryRow(bg_, "INSERT INTO app_user (username, role, auth_source) VALUES ('rec', 'engineer', "
                                   "'oidc') RETURNING id::text", store::postgres::Args());
    ASSERT_TRUE(user);
    ASSERT_TRUE(user->Scan(user_id_));
  }
  // Runs even when SetUp stopped early, hence both checks. The store closes first because
  // PostgreSQL refuses a plain drop of a database that still has connections.
  void TearDown() override {
    if (st_) st_->Close();
    if (!url_.empty()) testutil::DropTestDatabase(admin_, url_);
  }

  // CreateSSHSession fills in s.ID, which the tests hand to the recorder and use to read the
  // chunks back.
  std::string NewSession() {
    store::SSHSession s;
    s.UserID = user_id_;
    s.DeviceRouterID = "10.0.0.1";
    s.Protocol = "ssh";
    s.ClientIP = "127.0.0.1";
    EXPECT_TRUE(st_->CreateSSHSession(bg_, s));
    return s.ID;
  }

  Context bg_ = Context::Background();
  std::string admin_, url_, user_id_;
  std::unique_ptr<store::postgres::Store> st_;
  logging::Logger log_{[] {
    logging::Options o;
    o.level = logging::Level::kError;
    return o;
  }()};
};

// The i / 251 term makes the chunks differ. With i * 7 alone the bytes repeat every 256, and 4096
// is a multiple of that, so all full chunks would be equal and a swapped pair would pass
// unnoticed. With it, byte 0 is 0 and byte 4096 is 16.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

TEST_F(TerminalStoreTest, TenThousandBytesAreThreeChunksAndDecryptIndependently) {
  auto enc = crypto::NewEncryptor(kKey);
  ASSERT_TRUE(enc);
  const std::string id = NewSession();
  const std::string out = Pattern(10000);
  auto rec = terminal::newSessionRecorder(*st_, id, *enc, log_);
  // Output in uneven pieces, as reads from a device come.
  for (size_t at = 0, step = 1; at < out.size(); at += step, step = step * 3 % 1777 + 1)
    rec->Record(std::string_view(out).substr(at, step));
  rec->Flush();
  rec->Record("after the flush");  // ignored
  EXPECT_EQ(rec->Dropped(), 0);
  auto logs = st_->GetSessionLogs(bg_, id);
  ASSERT_TRUE(logs) << logs.error().message();
  // 10000 bytes split as 4096 + 4096 + 1808; the short last chunk is written by Flush.
  ASSERT_EQ(logs->size(), 3u);
  std::string joined;
  for (size_t i = 0; i < logs->size(); ++i) {
    const auto& c = (*logs)[i];
    EXPECT_EQ(c.ChunkIndex, static_cast<int>(i));
    ASSERT_GE(c.Data.size(), 32u);
    // The explicit length 4 keeps the NUL; without it the expected string would end after ENC.
    EXPECT_EQ(std::string(c.Data.begin(), c.Data.begin() + 4), std::string("ENC\0", 4));
    auto plain = (*enc)->DecryptBytes(c.Data, "");
    ASSERT_TRUE(plain);
    joined.append(plain->begin(), plain->end());
    EXPECT_EQ(plain->size(), (std::vector<size_t>{4096, 4096, 1808})[i]);
    // The 32 extra bytes are 4 of marker, 12 of nonce and 16 of GCM tag, the layout the Python
    // script below slices.
    EXPECT_EQ(c.Data.size(), plain->size() + 32);
  }
  EXPECT_EQ(joined, out);

  // An independent reader: python3-cryptography opens chunk 2 from its stored bytes.
  const auto& last = (*logs)[2].Data;
  std::string path = ::testing::TempDir() + "/terminal_chunk2.bin";
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // Python opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(last.data()), last.size());
  // Takes bytes 0 to 3 as marker, 4 to 15 as nonce and the rest as ciphertext with its tag. A
  // wrong key, nonce or byte makes decrypt raise, and 2>&1 puts the traceback into got, where the
  // failure message shows it.
  std::string got = testutil::CommandOutput(
      "/usr/bin/python3 -c \"import base64,sys,hashlib\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "d=open('" + path + "','rb').read()\n"
      "assert d[:4]==b'ENC\\x00'\n"
      "p=AESGCM(base64.b64decode('" + std::string(kKey) + "')).decrypt(d[4:16],d[16:],None)\n"
      "print(len(p), hashlib.sha256(p).hexdigest())\" 2>&1");
  std::string tail = out.substr(8192);
  EXPECT_NE(got.find("1808 "), std::string::npos) << got;
  std::ofstream(path + ".plain", std::ios::binary) << tail;
  std::string sha = testutil::CommandOutput("sha256sum " + path + ".plain | cut -d' ' -f1");
  while (!sha.empty() && sha.back() == '\n') sha.pop_back();
  EXPECT_NE(got.find(sha), std::string::npos) << got << " vs " << sha;
}

TEST_F(TerminalStoreTest, PlainRecordingWithoutKeyAndNothingForSilence) {
  const std::string id = NewSession();
  auto rec = terminal::newSessionRecorder(*st_, id, nullptr, log_);
  rec->Record("login: ");
  rec->Flush();
  auto logs = st_->GetSessionLogs(bg_, id);
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ(std::string((*logs)[0].Data.begin(), (*logs)[0].Data.end()), "login: ");
  // A key configured later reads the plain chunk back unchanged (it has no marker).
  auto enc = crypto::NewEncryptor(kKey);
  ASSERT_TRUE(enc);
  auto back = (*enc)->DecryptBytes((*logs)[0].Data, "");
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), "login: ");

  const std::string silent = NewSession();
  // Nothing was recorded before Flush, so it must write no row at all, not an empty chunk.
  terminal::newSessionRecorder(*st_, silent, nullptr, log_)->Flush();
  auto none = st_->GetSessionLogs(bg_, silent);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(TerminalStoreTest, RacingFirstConnectionsKeepTheFirstPin) {
  constexpr int kClients = 6;
  for (int round = 0; round < 10; ++round) {
    // The last octet runs from 100 to 109, so each round starts with an address that has no pin
    // yet.
    const std::string addr = "198.18.62." + std::to_string(100 + round) + ":22";
    // Holds the threads until all six have built their keys, so that the tofuVerify calls overlap.
    std::barrier start(kClients);
    std::vector<Status> results(kClients, Ok());
    std::vector<std::optional<terminal::HostKeyMismatchError>> mismatch(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        terminal::OfferedKey k;
        k.KeyType = "ssh-ed25519";
        // The keys all differ: thread 0 offers 51 bytes of value 1, thread 5 offers 51 bytes of
        // value 6. At most one can match the pin, and the other five must report a mismatch.
        k.PublicKey = std::vector<uint8_t>(51, static_cast<uint8_t>(i + 1));
        k.Fingerprint = terminal::SSHFingerprint(k.PublicKey);
        start.arrive_and_wait();
        // Each thread writes only its own elements of results and mismatch, so they need no lock;
        // the joins below make the writes visible to the test thread.
        results[i] = terminal::tofuVerify(bg_, *st_, log_, addr, k, &mismatch[i]);
      });
    }
    for (auto& t : threads) t.join();
    int accepted = 0;
    for (int i = 0; i < kClients; ++i) {
      if (results[i]) {
        ++accepted;
        EXPECT_FALSE(mismatch[i]);
      } else {
        ASSERT_TRUE(mismatch[i]) << results[i].error().message();
        EXPECT_EQ(results[i].error().message().rfind("SSH host key mismatch: host ", 0), 0u);
      }
    }
    EXPECT_EQ(accepted, 1) << "round " << round;
    // The winner's key stays; the same key again is accepted and only touches last_seen.
    auto pinned = st_->GetSSHKnownHost(bg_, addr.substr(0, addr.size() - 3), 22);
    ASSERT_TRUE(pinned && *pinned);
    terminal::OfferedKey again{(*pinned)->KeyType, (*pinned)->PublicKey, (*pinned)->Fingerprint};
    EXPECT_TRUE(terminal::tofuVerify(bg_, *st_, log_, addr, again, nullptr));
    // Cutting the last 3 characters removes ":22", since the store takes host and port apart.
    auto after = st_->GetSSHKnownHost(bg_, addr.substr(0, addr.size() - 3), 22);
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->FirstSeen, (*pinned)->FirstSeen);
    EXPECT_GE((*after)->LastSeen, (*pinned)->LastSeen);
  }
}

}  // namespace
}  // namespace lantix::api
