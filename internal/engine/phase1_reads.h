// Phase 1's reads of stored rows that run beside its transaction, on connections of
// their own, while the transaction goes on with other statements.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/store.h"

namespace lantix::engine {

// One read, started on a thread of its own through a side reader of the transaction
// `tx` (store::Store::WithSideReader) and taken with Take. When it was not started, no
// connection was free or the side read failed, Take runs the read on `tx` itself,
// where it ran before there were side readers: the rows are the same and so is any
// error. The caller starts a read beside the transaction only where nothing the
// transaction wrote, and no commit it waited for, can change its rows.
template <typename T>
class sideRead {
 public:
  using ReadFn = std::function<Result<T>(store::Store&)>;

  // `read` must touch nothing but its own captures and the store it is given while it
  // may run beside the caller.
  explicit sideRead(ReadFn read) : read_(std::move(read)) {}
  sideRead(const sideRead&) = delete;
  sideRead& operator=(const sideRead&) = delete;
  ~sideRead() { join(); }

  // Starts the read beside `tx`, on the snapshot `tx` exported. Without a start, Take
  // reads on the transaction.
  void Start(const Context& ctx, store::Store& tx, std::string snapshot) {
    join();
    got_.reset();
    thread_ = std::jthread([this, ctx, &tx, snapshot = std::move(snapshot)] {
      std::optional<Result<T>> out;
      auto ran = tx.WithSideReader(ctx, snapshot, [&](store::Store& side) -> Status {
        out.emplace(read_(side));
        if (!*out) return Fail(out->error());
        return Ok();
      });
      if (ran && *ran && out && *out) got_ = std::move(out);
    });
  }

  // The rows, from the side read or, failing that, from `tx`.
  Result<T> Take(store::Store& tx) {
    join();
    if (got_) {
      Result<T> out = std::move(*got_);
      got_.reset();
      return out;
    }
    return read_(tx);
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  ReadFn read_;
  std::optional<Result<T>> got_;
  std::jthread thread_;
};

}  // namespace lantix::engine
