// An account of the memory that OpenSSL allocates on one owner's behalf (one TLS connection,
// for one), so that the owner can be charged what it really holds.
//
// While a Scope of the account lives, every block that the wiping allocator (SecureAlloc.h)
// hands out on that thread is charged to the account: the block records its account, and
// when it is freed it credits that account, on whatever thread and however late. A block
// allocated while no account is charged stays uncharged, also when it is freed inside a
// scope. A block that OpenSSL grows with realloc stays with the account it was charged to;
// but OpenSSL grows some buffers by a fresh allocation, a copy and a free instead
// (OPENSSL_clear_realloc, and BUF_MEM_grow_clean with it, which memory BIOs use): the grown
// block goes to the account charged at that moment, or to none. An owner that wants all its
// blocks charged therefore makes every OpenSSL call on its objects inside its scope. Blocks
// charged to an account may outlive its owner (OpenSSL's thread-local error queue, a cache
// it filled during the owner's work): the account's record lives until the owner and every
// block charged to it are gone, so no block ever credits a record that is gone.
//
// A charged block counts what it takes of the heap: its bytes, the allocator's header and the
// C library's own bookkeeping of the block. With a limit set, a block that would take the
// account beyond it is refused (the allocation fails, as when no memory is left).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qel::mivera {

class AllocationAccount {
 public:
  // The shared record of an account: what its blocks take, and whether its owner still
  // holds it. Used by the allocator; nobody else needs it.
  class Record {
   public:
    // Whether the limit lets the account take a block of about this many bytes more.
    bool admits(std::size_t bytes) const {
      const std::size_t limit = limit_.load(std::memory_order_relaxed);
      if (limit == 0) return true;
      const std::uint64_t held = held_.load(std::memory_order_relaxed) & ~ownerHold;
      return held <= limit && bytes <= limit - held;
    }
    // Charges a new block of the given heap bytes.
    void take(std::size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
    // Credits a freed block; the last credit after the owner let go deletes the record.
    void give(std::size_t bytes);

   private:
    friend class AllocationAccount;
    // The heap bytes of the blocks out, plus ownerHold while the owner holds the record: the
    // record goes when this reaches 0.
    std::atomic<std::uint64_t> held_{ownerHold};
    std::atomic<std::size_t> limit_{0};
    static constexpr std::uint64_t ownerHold = std::uint64_t{1} << 63;
  };

  // Makes the thread's blocks go to the account while it lives; scopes nest, and the
  // scope ended restores the account charged before.
  class [[nodiscard]] Scope {
   public:
    explicit Scope(const AllocationAccount& account);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    Record* previous_;
  };

  AllocationAccount();
  AllocationAccount(const AllocationAccount&) = delete;
  AllocationAccount& operator=(const AllocationAccount&) = delete;
  // Lets go of the record; blocks still charged to it keep it until they are freed. No
  // scope of the account may be alive.
  ~AllocationAccount();

  // The heap bytes that the account's blocks take now.
  std::size_t bytes() const;
  // Blocks allocated in a scope of the account are refused beyond this many bytes; 0 (the
  // default) sets no limit. A block that grows outside such a scope is not refused.
  void setLimit(std::size_t bytes);

  // The record that the calling thread's blocks go to now, or null.
  static Record* charged() { return current_; }

 private:
  static inline thread_local Record* current_ = nullptr;
  Record* record_;
};

}  // namespace qel::mivera
