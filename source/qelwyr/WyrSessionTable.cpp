/*
 * Indexes sessions by peer address and port in a hash map whose entries point into three lists.
 * The order list owns the sessions. The activity list runs from least to most recently touched.
 * The holding list keeps only sessions whose buffered bytes reach holdingBytes. Add and Remove
 * keep the map and the lists in step, and Account refreshes one session's byte count and the
 * running total. The hash is seeded with a random secret drawn for each table.
 */
#include "qelwyr/WyrSessionTable.h"

#include <cstring>
#include <random>

#include "qelwyr/WyrSession.h"
#include "util/QelIpAddr.h"

namespace {

// The finaliser of MurmurHash3: every bit of the input reaches every bit of the output.
std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

std::uint64_t randomSecret() {
  std::random_device device;
  // The first draw is shifted into the high half and the second fills the low half.
  return static_cast<std::uint64_t>(device()) << 32 | device();
}

}  // namespace

std::size_t WyrSessionTable::KeyHash::operator()(const Key& key) const {
  // Each key part is folded in after the previous result is mixed, so the secret reaches every
  // step.
  return static_cast<std::size_t>(mix(mix(mix(secret ^ key.high) ^ key.low) ^ key.port));
}

WyrSessionTable::WyrSessionTable() : index_(0, KeyHash{randomSecret()}) {}

WyrSessionTable::~WyrSessionTable() = default;

WyrSessionTable::Key WyrSessionTable::KeyOf(const QelIpAddr& peer, int port) {
  // An IPv4 address and its mapped IPv6 form are one peer, as they compare equal.
  Key key;
  int family = QelIpAddr::v4Length;
  // IPv4 and mapped addresses both take the IPv4 length as family, so the two forms give one key.
  if (peer.length() == QelIpAddr::v4Length || peer.isMapped()) {
    key.low = peer.toUint32();
  } else {
    family = peer.length();
    std::memcpy(&key.high, peer.bytes(), sizeof key.high);
    std::memcpy(&key.low, peer.bytes() + sizeof key.high, sizeof key.low);
  }
  // The port keeps its low 16 bits and the family takes the top byte; e.g. port 70000 keeps 70000
  // & 0xFFFF = 4464.
  key.port = static_cast<std::uint32_t>(port & 0xFFFF) | static_cast<std::uint32_t>(family) << 24;
  return key;
}

WyrSession* WyrSessionTable::Find(const QelIpAddr& peer, int port) const {
  const auto found = index_.find(KeyOf(peer, port));
  return found == index_.end() ? nullptr : found->second.position->get();
}

void WyrSessionTable::Add(std::unique_ptr<WyrSession> session) {
  WyrSession* added = session.get();
  const Key key = KeyOf(added->Peer(), added->Port());
  // Reserve every node first, so that a failed allocation leaves the table as it was.
  Order node;
  node.push_back(std::move(session));
  Activity activityNode;
  activityNode.push_back(added);
  auto [slot, inserted] = index_.try_emplace(key);
  if (!inserted) return;  // a caller's mistake: the session is deleted with the node
  // Splicing moves the prepared nodes without allocating, so no step after try_emplace can fail.
  order_.splice(order_.end(), node);
  activity_.splice(activity_.end(), activityNode);
  slot->second.position = std::prev(order_.end());
  slot->second.activity = std::prev(activity_.end());
  Account(added);
}

WyrSessionTable::Entry& WyrSessionTable::EntryOf(WyrSession* session) {
  return index_.at(KeyOf(session->Peer(), session->Port()));
}

void WyrSessionTable::Remove(WyrSession* session) {
  const auto found = index_.find(KeyOf(session->Peer(), session->Port()));
  if (found == index_.end()) return;
  // The entry is copied out because its iterators are still needed after the map erase.
  const Entry entry = found->second;
  index_.erase(found);
  bufferedBytes_ -= entry.bufferedBytes;
  // Only sessions at or above holdingBytes have a holding iterator.
  if (entry.bufferedBytes >= holdingBytes) holding_.erase(entry.holding);
  activity_.erase(entry.activity);
  // The order node owns the session, so erasing it last deletes the session.
  order_.erase(entry.position);
}

void WyrSessionTable::Touch(WyrSession* session) {
  const Entry& entry = EntryOf(session);
  activity_.splice(activity_.end(), activity_, entry.activity);
  if (entry.bufferedBytes >= holdingBytes) holding_.splice(holding_.end(), holding_, entry.holding);
}

void WyrSessionTable::Account(WyrSession* session) {
  Entry& entry = EntryOf(session);
  const std::size_t bytes = session->BufferedBytes();
  const bool held = entry.bufferedBytes >= holdingBytes;
  const bool holds = bytes >= holdingBytes;
  if (holds && !held) {
    entry.holding = holding_.insert(holding_.end(), session);
  } else if (held && !holds) {
    holding_.erase(entry.holding);
  }
  bufferedBytes_ = bufferedBytes_ - entry.bufferedBytes + bytes;
  entry.bufferedBytes = bytes;
}

void WyrSessionTable::RemoveIf(const std::function<bool(WyrSession&)>& expired) {
  for (auto it = order_.begin(); it != order_.end();) {
    WyrSession* session = it->get();
    // The iterator advances before Remove erases the current node.
    ++it;
    if (expired(*session)) Remove(session);
  }
}

// The front is the session touched least recently.
WyrSession* WyrSessionTable::LeastRecentlyActive() const { return activity_.empty() ? nullptr : activity_.front(); }

WyrSession* WyrSessionTable::LeastRecentlyActiveHolding() const {
  return holding_.empty() ? nullptr : holding_.front();
}
