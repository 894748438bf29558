/*
 * Simulates a smart card for tests: a file tree under the MF, PINs, keys, logical channels and
 * per-channel security environments, answering ISO 7816-4 style APDUs through transmit. transmit
 * applies any matching injected fault; otherwise process parses the command, offers it to a
 * registered handler, checks class and channel, gathers command chaining and routes it through
 * dispatch to one method per instruction, whose Answer shape turns into response bytes, possibly
 * leaving the rest for GET RESPONSE. One mutex guards all state, and transmit holds it except
 * while a fault's delay sleeps. Reset and power changes clear channels, verified PINs, pending
 * data and the chain, but keep files, PIN values and retry counters.
 */
#include "support/SimCard.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <thread>
#include <utility>

#include "pal/Text.h"

namespace qel::test {

namespace {

// Status words.
constexpr std::uint16_t swOk = 0x9000;
constexpr std::uint16_t swEndOfFile = 0x6282;
constexpr std::uint16_t swWrongLength = 0x6700;
constexpr std::uint16_t swChannelNotSupported = 0x6881;
constexpr std::uint16_t swWrongFileStructure = 0x6981;
constexpr std::uint16_t swSecurityStatus = 0x6982;
constexpr std::uint16_t swBlocked = 0x6983;
constexpr std::uint16_t swConditionsOfUse = 0x6985;
constexpr std::uint16_t swNoCurrentEf = 0x6986;
constexpr std::uint16_t swWrongData = 0x6A80;
constexpr std::uint16_t swFunctionNotSupported = 0x6A81;
constexpr std::uint16_t swFileNotFound = 0x6A82;
constexpr std::uint16_t swRecordNotFound = 0x6A83;
constexpr std::uint16_t swNoSpace = 0x6A84;
constexpr std::uint16_t swWrongP1P2 = 0x6A86;
constexpr std::uint16_t swLcInconsistent = 0x6A87;
constexpr std::uint16_t swReferenceNotFound = 0x6A88;
constexpr std::uint16_t swWrongOffset = 0x6B00;
constexpr std::uint16_t swInsNotSupported = 0x6D00;
constexpr std::uint16_t swClaNotSupported = 0x6E00;

constexpr std::uint16_t mfFid = 0x3F00;
// The size of channels_; setOptions clamps the usable count to between 1 and this, and commands on
// channel numbers at or above options_.channels are refused.
constexpr int maxChannels = 20;

// Control reference templates of MANAGE SECURITY ENVIRONMENT.
constexpr std::uint8_t crtAuthentication = 0xA4;
constexpr std::uint8_t crtSignature = 0xB6;
constexpr std::uint8_t crtConfidentiality = 0xB8;

// The status word as two bytes, high byte first: 0x6A82 gives 6A 82.
Bytes statusBytes(std::uint16_t sw) { return {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)}; }

// BER-TLV with the short or the 81/82 long length form: a 100-byte value gets length 64, 200 bytes
// get 81 C8, and 300 bytes get 82 01 2C.
void appendTlv(Bytes& out, std::uint8_t tag, const Bytes& value) {
  out.push_back(tag);
  if (value.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(value.size()));
  } else if (value.size() <= 0xFF) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(value.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(value.size()));
  }
  out.insert(out.end(), value.begin(), value.end());
}

// Keeps the low 16 bits, high byte first: 0x0104 gives 01 04.
Bytes bigEndian16(std::size_t value) {
  return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

bool startsWith(const Bytes& bytes, const Bytes& prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Splits "3F00/5015/4B01" at each '/' into 0x3F00, 0x5015 and 0x4B01. Each part must be exactly
// two bytes of hex, and the first part must be the MF. Any error is a test failure and gives an
// empty vector, which callers treat as no file.
std::vector<std::uint16_t> parsePath(const std::string& path) {
  std::vector<std::uint16_t> fids;
  std::size_t start = 0;
  // The condition uses <= so that the part after the last '/' is read too; an empty string or a
  // trailing '/' yields an empty part, which fails.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const Bytes fid = qel::hexToBytes(path.substr(start, end - start));
    if (fid.size() != 2) {
      ADD_FAILURE() << "SimCard: not a path of file identifiers: " << path;
      return {};
    }
    fids.push_back(static_cast<std::uint16_t>(fid[0] << 8 | fid[1]));
    start = end + 1;
  }
  if (fids.empty() || fids.front() != mfFid) {
    ADD_FAILURE() << "SimCard: a path starts at the MF (3F00): " << path;
    return {};
  }
  return fids;
}

// ---- Cryptography of the card's keys (independent of the code under test)

std::optional<Bytes> pkeyOperation(EVP_PKEY* key, bool signing, const Bytes& input,
                                   const std::function<bool(EVP_PKEY_CTX*)>& configure) {
  const qel::mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // configure runs after the sign or decrypt init, which is when OpenSSL accepts padding and
  // digest settings; any failure gives nullopt.
  if (ctx == nullptr || (signing ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0 ||
      !configure(ctx.get())) {
    return std::nullopt;
  }
  std::size_t length = 0;
  const auto run = [&](std::uint8_t* out) {
    return signing ? EVP_PKEY_sign(ctx.get(), out, &length, input.data(), input.size())
                   : EVP_PKEY_decrypt(ctx.get(), out, &length, input.data(), input.size());
  };
  // Two passes: the first, with no output buffer, learns the maximum length; the second writes and
  // sets the real length, which can be shorter (DER ECDSA signatures, PKCS#1 plaintext), hence the
  // resize.
  if (run(nullptr) <= 0) {
    return std::nullopt;
  }
  Bytes out(length);
  if (run(out.data()) <= 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// With signing and RSA_PKCS1_PADDING, the input is padded as given, since no digest is set here;
// with decrypt and RSA_NO_PADDING, the private key is applied directly.
std::optional<Bytes> rsaWithPadding(EVP_PKEY* key, bool signing, const Bytes& input, int padding) {
  return pkeyOperation(key, signing, input,
                       [&](EVP_PKEY_CTX* ctx) { return EVP_PKEY_CTX_set_rsa_padding(ctx, padding) > 0; });
}

// PSS with a salt as long as the digest. The hash must already be the digest, and its length is
// checked against the named algorithm, for example 32 bytes for SHA256.
std::optional<Bytes> rsaPss(EVP_PKEY* key, const Bytes& hash, const char* digest) {
  const EVP_MD* md = EVP_get_digestbyname(digest);
  if (md == nullptr || hash.size() != static_cast<std::size_t>(EVP_MD_get_size(md))) {
    return std::nullopt;
  }
  return pkeyOperation(key, true, hash, [&](EVP_PKEY_CTX* ctx) {
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 && EVP_PKEY_CTX_set_signature_md(ctx, md) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) > 0;
  });
}

std::optional<Bytes> ecdsa(EVP_PKEY* key, const Bytes& hash, bool raw) {
  std::optional<Bytes> der = pkeyOperation(key, true, hash, [](EVP_PKEY_CTX*) { return true; });
  if (!der || !raw) {
    return der;
  }
  const std::uint8_t* p = der->data();
  const qel::mivera::OpenSslPtr<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size())));
  if (sig == nullptr) {
    return std::nullopt;
  }
  // Raw form is r and s as two big-endian halves of equal width: a 256-bit key gives half 32 and
  // 64 bytes, and a 521-bit key gives half 66 and 132 bytes.
  const int half = (EVP_PKEY_get_bits(key) + 7) / 8;
  Bytes out(static_cast<std::size_t>(2 * half));
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), half) != half ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + half, half) != half) {
    return std::nullopt;
  }
  return out;
}

std::optional<Bytes> signWith(EVP_PKEY* key, SimSignScheme scheme, const Bytes& input) {
  const bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  // byKey picks PKCS#1 for an RSA key and raw ECDSA for any other key. A scheme that does not fit
  // the key type gives nullopt, which sign reports as 6A80.
  if (scheme == SimSignScheme::byKey) {
    scheme = rsa ? SimSignScheme::rsaPkcs1 : SimSignScheme::ecdsaRaw;
  }
  switch (scheme) {
    case SimSignScheme::rsaPkcs1:
      return rsa ? rsaWithPadding(key, true, input, RSA_PKCS1_PADDING) : std::nullopt;
    case SimSignScheme::rsaRaw:
      return rsa ? rsaWithPadding(key, false, input, RSA_NO_PADDING) : std::nullopt;
    case SimSignScheme::rsaPssSha1:
      return rsa ? rsaPss(key, input, "SHA1") : std::nullopt;
    case SimSignScheme::rsaPssSha256:
      return rsa ? rsaPss(key, input, "SHA256") : std::nullopt;
    case SimSignScheme::rsaPssSha384:
      return rsa ? rsaPss(key, input, "SHA384") : std::nullopt;
    case SimSignScheme::rsaPssSha512:
      return rsa ? rsaPss(key, input, "SHA512") : std::nullopt;
    case SimSignScheme::ecdsaRaw:
    case SimSignScheme::ecdsaDer:
      return rsa ? std::nullopt : ecdsa(key, input, scheme == SimSignScheme::ecdsaRaw);
    case SimSignScheme::byKey:
      break;
  }
  return std::nullopt;
}

}  // namespace

// ---- The card's parts

struct SimCard::Node {
  // File identifier; children of one DF are looked up by it, and the first match wins.
  std::uint16_t fid = 0;
  SimFileKind kind = SimFileKind::df;
  Bytes aid;
  Bytes data;
  std::vector<Bytes> records;
  // The upper bound for UPDATE BINARY; addFile and setFileData never set it below the data length.
  std::size_t capacity = 0;
  // Short file identifier, 0 for none; targetEf looks for it only among the EFs of the current DF.
  int sfi = 0;
  SimAccess read = SimAccess::always();
  SimAccess update = SimAccess::always();
  // When set, SELECT answers with these bytes in place of the built FCI, but only when P2 asks for
  // FCI (bits 00).
  std::optional<Bytes> fci;
  // A plain back link; the owning pointer is in the parent's children, and the MF has no parent.
  Node* parent = nullptr;
  std::vector<std::unique_ptr<Node>> children;

  bool isDf() const { return kind == SimFileKind::df; }
  bool isRecordEf() const { return kind == SimFileKind::linearFixed || kind == SimFileKind::linearVariable; }
  // Linear search; the first child with the id wins.
  Node* child(std::uint16_t id) const {
    for (const auto& c : children) {
      if (c->fid == id) {
        return c.get();
      }
    }
    return nullptr;
  }
};

struct SimCard::Template {
  // What one MSE SET stored: the last byte of tag 80 as the algorithm and of 83 or 84 as the key
  // reference, each absent when not given.
  std::optional<std::uint8_t> algorithm;
  std::optional<std::uint8_t> key;
};

struct SimCard::Channel {
  // State of one logical channel: current DF and EF, the current record used by the relative READ
  // RECORD modes, and the MSE templates keyed by CRT tag.
  bool open = false;
  Node* df = nullptr;
  Node* ef = nullptr;
  std::size_t record = 0;  // current record number, 0 for none
  std::map<std::uint8_t, Template> environment;
};

struct SimCard::Key {
  // Holds a reference of its own to the key (taken with up_ref in addKey), and the PIN condition
  // for using it.
  qel::mivera::EvpPkeyPtr key;
  SimAccess use = SimAccess::always();
};

struct SimCard::Answer {
  // A handler's result before shape runs: response data and status word, which stays 9000 unless
  // set; {} is an empty success.
  Bytes data;
  std::uint16_t sw = swOk;
};

// The MF exists from the start; all 20 channel slots are created, and clearVolatileState opens
// channel 0 on the MF.
SimCard::SimCard() : mf_(std::make_unique<Node>()) {
  mf_->fid = mfFid;
  channels_.resize(maxChannels);
  clearVolatileState();
}

SimCard::~SimCard() = default;

// ---- Contents

void SimCard::setAtr(std::string_view hexText) { setAtr(hex(hexText)); }

void SimCard::setAtr(const Bytes& atr) {
  std::lock_guard lock(mutex_);
  atr_ = atr;
}

// Creates any missing DFs along the path, then overwrites the target node's contents with the
// spec; adding the same path again replaces its contents but keeps its place in the tree.
void SimCard::addFile(const SimFileSpec& spec) {
  std::lock_guard lock(mutex_);
  const std::vector<std::uint16_t> fids = parsePath(spec.path);
  if (fids.empty()) {
    return;
  }
  Node* node = mf_.get();
  for (std::size_t i = 1; i < fids.size(); ++i) {
    Node* next = node->child(fids[i]);
    if (next == nullptr) {
      // An existing node on the way that is an EF cannot take children, so the file is not added.
      if (!node->isDf()) {
        ADD_FAILURE() << "SimCard: a file below an EF: " << spec.path;
        return;
      }
      // New intermediate nodes default to DF kind; a later addFile for their own path can change
      // that.
      auto made = std::make_unique<Node>();
      made->fid = fids[i];
      made->parent = node;
      next = made.get();
      node->children.push_back(std::move(made));
    }
    node = next;
  }
  node->kind = spec.kind;
  node->aid = spec.aid;
  node->data = spec.data;
  node->records = spec.records;
  // Capacity is never below the initial data: capacity 0 with 10 bytes of data gives 10.
  node->capacity = std::max(spec.capacity, spec.data.size());
  node->sfi = spec.sfi;
  node->read = spec.read;
  node->update = spec.update;
  node->fci = spec.fci;
  // Turning a node into an EF drops anything that was added below it earlier.
  if (!node->isDf()) {
    node->children.clear();
  }
}

void SimCard::addPin(const SimPinSpec& spec) {
  std::lock_guard lock(mutex_);
  // Keyed by reference: a second spec for the same reference replaces the first, value and retries
  // included.
  pins_[spec.reference] = spec;
}

void SimCard::addKey(const SimKeySpec& spec) {
  std::lock_guard lock(mutex_);
  // up_ref gives the card its own reference, so the caller keeps theirs.
  if (spec.key == nullptr || EVP_PKEY_up_ref(spec.key) != 1) {
    ADD_FAILURE() << "SimCard: no key for reference " << int{spec.reference};
    return;
  }
  keys_[spec.reference] = Key{qel::mivera::EvpPkeyPtr(spec.key), spec.use};
}

void SimCard::addFault(const SimFault& fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(fault);
}

void SimCard::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

void SimCard::setOptions(const SimCardOptions& options) {
  std::lock_guard lock(mutex_);
  options_ = options;
  // Out-of-range channel counts are clamped: 0 becomes 1, and 50 becomes 20.
  options_.channels = std::clamp(options_.channels, 1, maxChannels);
}

void SimCard::onCommand(std::uint8_t ins, Handler handler) {
  std::lock_guard lock(mutex_);
  // One handler per INS; a later call for the same INS replaces the earlier one. A handler that
  // returns nullopt lets normal processing go on.
  handlers_[ins] = std::move(handler);
}

// ---- At the contacts

Bytes SimCard::atr() {
  std::lock_guard lock(mutex_);
  return atr_;  // readers ask for it unpowered as well, to learn whether a card is there
}

Bytes SimCard::transmit(const Bytes& command) {
  std::unique_lock lock(mutex_);
  std::optional<SimFault> fault;
  // Only the first fault whose prefix matches and that is not used up applies. times 0 means
  // unlimited; a positive count is decremented and the fault is set to -1 at zero. Example: times
  // 2 applies to two commands and is skipped after that.
  for (SimFault& f : faults_) {
    if (startsWith(command, f.commandPrefix) && f.times >= 0) {
      fault = f;
      if (f.times > 0 && --f.times == 0) {
        f.times = -1;  // used up
      }
      break;
    }
  }
  // The lock is released during the delay so other threads can use the card meanwhile; the fault
  // was copied, so the copy stays valid.
  if (fault && fault->delay.count() > 0) {
    lock.unlock();
    std::this_thread::sleep_for(fault->delay);
    lock.lock();
  }
  Bytes response;
  // A fixed response wins over a status word, which wins over normal processing; truncate applies
  // only to a processed response.
  if (fault && fault->response) {
    response = *fault->response;
  } else if (fault && fault->status) {
    response = statusBytes(*fault->status);
  } else {
    response = process(command);
    if (fault && fault->truncate && response.size() > *fault->truncate) {
      response.resize(*fault->truncate);
    }
  }
  // Every command is logged, faulty or not, with the response actually returned, including the
  // empty response of an unpowered card.
  events_.push_back({SimEvent::Kind::apdu, command, response});
  return response;
}

void SimCard::reset() {
  std::lock_guard lock(mutex_);
  clearVolatileState();
  powered_ = true;
  events_.push_back({SimEvent::Kind::reset, {}, {}});
}

void SimCard::powerOff() {
  std::lock_guard lock(mutex_);
  clearVolatileState();
  powered_ = false;
  events_.push_back({SimEvent::Kind::powerOff, {}, {}});
}

void SimCard::powerOn() {
  std::lock_guard lock(mutex_);
  clearVolatileState();
  powered_ = true;
  events_.push_back({SimEvent::Kind::powerOn, {}, {}});
}

// Runs with mutex_ held, or from the constructor. Files, PIN values and retry counters, keys,
// faults, events and presented secrets all survive it.
void SimCard::clearVolatileState() {
  for (Channel& c : channels_) {
    c = Channel{};
  }
  // Channel 0 is the basic channel: always open, and starting at the MF.
  channels_[0].open = true;
  channels_[0].df = mf_.get();
  verified_.clear();
  pending_.clear();
  chain_.clear();
}

// ---- Command processing

Bytes SimCard::process(const Bytes& apdu) {
  // An unpowered card gives no bytes at all, not even a status word.
  if (!powered_) {
    return {};
  }
  const std::optional<SimCommand> parsed = SimCommand::parse(apdu);
  if (!parsed) {
    // An unparsable command of at least 4 bytes with class FF gets 6E00; anything else unparsable
    // gets 6700.
    return statusBytes(apdu.size() >= 4 && apdu[0] == 0xFF ? swClaNotSupported : swWrongLength);
  }
  SimCommand command = *parsed;
  // Any command other than GET RESPONSE discards the data still waiting, so GET RESPONSE works
  // only right after the command that left it.
  if (command.ins != 0xC0) {
    pending_.clear();
  }
  // Handlers run before the class and channel checks, so they can answer any class or instruction;
  // their answer is returned as is, without shape.
  if (const auto handler = handlers_.find(command.ins); handler != handlers_.end()) {
    if (std::optional<Bytes> answer = handler->second(*this, command)) {
      return *answer;
    }
  }
  if (!command.interindustry) {
    return statusBytes(swClaNotSupported);
  }
  // Channel numbers the options do not allow, and closed channels, get 6881 before the instruction
  // is looked at.
  if (command.channel >= options_.channels || !channels_[static_cast<std::size_t>(command.channel)].open) {
    return statusBytes(swChannelNotSupported);
  }
  // GET RESPONSE neither chains nor goes through shape; it pays out pending_ directly.
  if (command.ins == 0xC0) {
    return getResponse(command);
  }
  // A chained part only collects its data and answers 9000; a part with a different INS from the
  // chain so far starts a fresh chain.
  if (command.chained) {
    if (!chain_.empty() && chainIns_ != command.ins) {
      chain_.clear();
    }
    chainIns_ = command.ins;
    chain_.insert(chain_.end(), command.data.begin(), command.data.end());
    return statusBytes(swOk);
  }
  // The last part gets the collected data in front of its own, but only when its INS matches;
  // otherwise the collected data is dropped.
  if (!chain_.empty()) {
    if (chainIns_ == command.ins) {
      command.data.insert(command.data.begin(), chain_.begin(), chain_.end());
    }
    chain_.clear();
  }
  return shape(command, dispatch(command, channels_[static_cast<std::size_t>(command.channel)]));
}

SimCard::Answer SimCard::dispatch(const SimCommand& command, Channel& channel) {
  // Unknown instructions get 6D00.
  switch (command.ins) {
    case 0xA4:
      return select(command, channel);
    case 0xB0:
      return readBinary(command, channel);
    case 0xD6:
      return updateBinary(command, channel);
    case 0xB2:
      return readRecord(command, channel);
    case 0xDC:
      return updateRecord(command, channel);
    case 0xE2:
      return appendRecord(command, channel);
    case 0x20:
      return verify(command);
    case 0x24:
      return changeReferenceData(command);
    case 0x2C:
      return resetRetryCounter(command);
    case 0x22:
      return manageSecurityEnvironment(command, channel);
    case 0x2A:
      return performSecurityOperation(command, channel);
    case 0x88:
      return internalAuthenticate(command, channel);
    case 0x84:
      return getChallenge(command);
    case 0x70:
      return manageChannel(command);
    default:
      return {{}, swInsNotSupported};
  }
}

Bytes SimCard::shape(const SimCommand& command, Answer answer) {
  Bytes out;
  // Keeps the data for GET RESPONSE and answers 61xx with the amount left; 256 bytes or more left
  // show as 6100.
  const auto moreAvailable = [&](Bytes rest) {
    const std::size_t left = rest.size();
    pending_ = std::move(rest);
    out.push_back(0x61);
    out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(left, 256)));
  };
  if (!answer.data.empty()) {
    // Data goes out by GET RESPONSE alone when T=0 is set and the command carried data, or when Le
    // is absent and getResponseWithoutLe is set.
    const bool viaGetResponse = (options_.t0 && !command.data.empty()) || (!command.ne && options_.getResponseWithoutLe);
    if (viaGetResponse) {
      moreAvailable(std::move(answer.data));
      return out;
    }
    // Data longer than Le is split: 300 bytes with Le 256 send 256 bytes and 61 2C, leaving 44
    // bytes pending.
    if (command.ne && answer.data.size() > *command.ne) {
      const auto first = static_cast<std::ptrdiff_t>(*command.ne);
      out.assign(answer.data.begin(), answer.data.begin() + first);
      Bytes rest(answer.data.begin() + first, answer.data.end());
      moreAvailable(std::move(rest));
      return out;
    }
    out = std::move(answer.data);
  }
  const Bytes sw = statusBytes(answer.sw);
  out.insert(out.end(), sw.begin(), sw.end());
  return out;
}

Bytes SimCard::getResponse(const SimCommand& command) {
  // With nothing pending the answer is 6985.
  if (pending_.empty()) {
    return statusBytes(swConditionsOfUse);
  }
  // Pays out up to Le bytes (256 when Le is absent). It ends with 9000 once all is out, or 61xx
  // for the rest: 300 pending and Le 256 give 256 bytes and 61 2C, then 44 bytes and 9000.
  const auto n = static_cast<std::ptrdiff_t>(std::min(command.ne.value_or(256), pending_.size()));
  Bytes out(pending_.begin(), pending_.begin() + n);
  pending_.erase(pending_.begin(), pending_.begin() + n);
  const Bytes sw = statusBytes(pending_.empty() ? swOk
                                                : static_cast<std::uint16_t>(
                                                      0x6100 | std::min<std::size_t>(pending_.size(), 256) % 256));
  out.insert(out.end(), sw.begin(), sw.end());
  return out;
}

// ---- Files

SimCard::Node* SimCard::findPath(const std::string& path) const {
  // Exact absolute lookup with no access checks, used by the test-side accessors.
  const std::vector<std::uint16_t> fids = parsePath(path);
  Node* node = fids.empty() ? nullptr : mf_.get();
  for (std::size_t i = 1; node != nullptr && i < fids.size(); ++i) {
    node = node->child(fids[i]);
  }
  return node;
}

SimCard::Node* SimCard::findFid(const Channel& channel, std::uint16_t fid) const {
  // Search order: the MF, a child of the current DF, the current DF itself, its parent, then a
  // sibling DF. From 3F00/5015, the FID 5016 finds a DF 3F00/5016, but an EF 3F00/2F00 is not
  // found.
  if (fid == mfFid) {
    return mf_.get();
  }
  Node* df = channel.df;
  if (Node* c = df->child(fid)) {
    return c;
  }
  if (df->fid == fid) {
    return df;
  }
  if (Node* parent = df->parent) {
    if (parent->fid == fid) {
      return parent;
    }
    if (Node* sibling = parent->child(fid); sibling != nullptr && sibling->isDf()) {
      return sibling;
    }
  }
  return nullptr;
}

std::string SimCard::pathOf(const Node* node) const {
  std::string path;
  // Walks up the parent links, putting each FID in front, so the path starts with the MF.
  for (; node != nullptr; node = node->parent) {
    const std::uint8_t fid[2] = {static_cast<std::uint8_t>(node->fid >> 8), static_cast<std::uint8_t>(node->fid)};
    path = qel::bytesToHex(fid, 2, '\0', true) + (path.empty() ? "" : "/") + path;
  }
  return path;
}

SimCard::Answer SimCard::select(const SimCommand& command, Channel& channel) {
  const Bytes& d = command.data;
  Node* found = nullptr;
  const auto fidAt = [&](std::size_t i) { return static_cast<std::uint16_t>(d[i] << 8 | d[i + 1]); };
  const auto walk = [&](Node* from) {
    std::size_t i = 0;
    // With P1 08 the path may name 3F00 first or leave it out: both 3F00 5015 and 5015 reach
    // 3F00/5015.
    if (command.p1 == 0x08 && d.size() >= 2 && fidAt(0) == mfFid) {
      i = 2;  // a path that names the MF as well
    }
    for (; from != nullptr && i < d.size(); i += 2) {
      // Walking through an EF ends the walk with nothing found.
      from = from->isDf() ? from->child(fidAt(i)) : nullptr;
    }
    return from;
  };
  switch (command.p1) {
    case 0x00:
      // P1 00 with no data selects the MF.
      if (d.empty()) {
        found = mf_.get();
        break;
      }
      if (d.size() != 2) {
        return {{}, swLcInconsistent};
      }
      found = findFid(channel, fidAt(0));
      break;
    case 0x01:
    case 0x02:
      if (d.size() != 2) {
        return {{}, swLcInconsistent};
      }
      found = channel.df->child(fidAt(0));
      // P1 01 accepts only a DF and P1 02 only an EF, both among the current DF's children.
      if (found != nullptr && found->isDf() != (command.p1 == 0x01)) {
        found = nullptr;
      }
      break;
    case 0x03:
      // The parent of the current DF; at the MF this is null and gives 6A82.
      found = channel.df->parent;
      break;
    case 0x04: {
      if (d.empty() || d.size() > 16) {
        return {{}, swLcInconsistent};
      }
      // Depth-first search from the MF, itself included, for a DF whose AID begins with the given
      // bytes, so a partial AID matches. Among several matches, the stack order tries the last
      // child first.
      std::vector<Node*> open{mf_.get()};
      while (!open.empty() && found == nullptr) {
        Node* n = open.back();
        open.pop_back();
        if (n->isDf() && !n->aid.empty() && startsWith(n->aid, d)) {
          found = n;
        }
        for (const auto& c : n->children) {
          open.push_back(c.get());
        }
      }
      break;
    }
    case 0x08:
    case 0x09:
      if (d.empty() || d.size() % 2 != 0) {
        return {{}, swLcInconsistent};
      }
      found = walk(command.p1 == 0x08 ? mf_.get() : channel.df);
      break;
    default:
      return {{}, swWrongP1P2};
  }
  if (found == nullptr) {
    return {{}, swFileNotFound};
  }
  // Selecting an EF makes its parent the current DF; any selection clears the current record.
  if (found->isDf()) {
    channel.df = found;
    channel.ef = nullptr;
  } else {
    channel.df = found->parent;
    channel.ef = found;
  }
  channel.record = 0;

  // P2 bits 0C: 0C gives no data, 04 gives FCP under tag 62, and 00 gives the node's fci if set or
  // else FCI under tag 6F. 08 is also answered under 6F.
  const int answerKind = command.p2 & 0x0C;
  if (answerKind == 0x0C) {
    return {};
  }
  if (answerKind == 0x00 && found->fci) {
    return {*found->fci, swOk};
  }
  // The built answer holds 82 file descriptor, 83 FID, 84 AID when set, and for EFs 80 with the
  // size of the data and the records together.
  Bytes body;
  switch (found->kind) {
    case SimFileKind::df:
      appendTlv(body, 0x82, {0x38});
      break;
    case SimFileKind::transparent:
      appendTlv(body, 0x82, {0x01});
      break;
    case SimFileKind::linearFixed:
    case SimFileKind::linearVariable: {
      std::size_t longest = 0;
      for (const Bytes& r : found->records) {
        longest = std::max(longest, r.size());
      }
      const std::uint8_t descriptor = found->kind == SimFileKind::linearFixed ? 0x02 : 0x04;
      // Three records of up to 18 bytes in a linear fixed file give 82 05 02 21 00 12 03.
      appendTlv(body, 0x82,
                {descriptor, 0x21, static_cast<std::uint8_t>(longest >> 8), static_cast<std::uint8_t>(longest),
                 static_cast<std::uint8_t>(found->records.size())});
      break;
    }
  }
  appendTlv(body, 0x83, bigEndian16(found->fid));
  if (!found->aid.empty()) {
    appendTlv(body, 0x84, found->aid);
  }
  if (!found->isDf()) {
    std::size_t size = found->data.size();
    for (const Bytes& r : found->records) {
      size += r.size();
    }
    appendTlv(body, 0x80, bigEndian16(size));
  }
  Bytes out;
  appendTlv(out, answerKind == 0x04 ? 0x62 : 0x6F, body);
  return {out, swOk};
}

SimCard::Target SimCard::targetEf(Channel& channel, int sfi, bool records, bool update) {
  // Picks the EF with this SFI in the current DF, which also becomes the current EF with no
  // current record, or else the current EF. The SFI switch happens even when a later check
  // refuses.
  Node* ef = channel.ef;
  if (sfi != 0) {
    ef = nullptr;
    for (const auto& c : channel.df->children) {
      if (!c->isDf() && c->sfi == sfi) {
        ef = c.get();
        channel.ef = ef;
        channel.record = 0;
        break;
      }
    }
  }
  if (ef == nullptr) {
    // An unknown SFI gives 6A82, and no current EF gives 6986; a wrong structure gives 6981, and
    // unmet access gives 6982.
    return {nullptr, sfi != 0 ? swFileNotFound : swNoCurrentEf};
  }
  if (ef->isRecordEf() != records) {
    return {nullptr, swWrongFileStructure};
  }
  if (!(update ? ef->update : ef->read).allows(verified_)) {
    return {nullptr, swSecurityStatus};
  }
  return {ef, swOk};
}

SimCard::Answer SimCard::readBinary(const SimCommand& command, Channel& channel) {
  // With P1 bit 8 set, the low five bits are the SFI and P2 is the offset (0 to 255). Otherwise P1
  // and P2 form a 15-bit offset: P1 01 P2 10 is offset 0x110.
  const bool bySfi = (command.p1 & 0x80) != 0;
  const auto [ef, sw] = targetEf(channel, bySfi ? command.p1 & 0x1F : 0, false, false);
  if (ef == nullptr) {
    return {{}, sw};
  }
  // Le is required and command data is not allowed.
  if (!command.ne || !command.data.empty()) {
    return {{}, swWrongLength};
  }
  const std::size_t offset = bySfi ? command.p2 : static_cast<std::size_t>((command.p1 & 0x7F) << 8 | command.p2);
  const std::size_t size = ef->data.size();
  // An offset at the end is refused unless the file is empty; offset 0 of an empty file goes on to
  // the short-read handling.
  if (offset > size || (offset == size && size > 0)) {
    return {{}, swWrongOffset};
  }
  const std::size_t left = size - offset;
  const std::size_t n = std::min(left, *command.ne);
  Answer answer{Bytes(ef->data.begin() + static_cast<std::ptrdiff_t>(offset),
                      ef->data.begin() + static_cast<std::ptrdiff_t>(offset + n)),
                swOk};
  // A short read follows options_.endOfFile: plain 9000, 6282, or 6Cxx with the bytes left. 10
  // bytes left for Le 20 give 6C0A and no data; with 256 or more left it falls back to 6282.
  if (n < *command.ne) {
    switch (options_.endOfFile) {
      case SimEndOfFile::ok:
        break;
      case SimEndOfFile::warning6282:
        answer.sw = swEndOfFile;
        break;
      case SimEndOfFile::wrongLe6Cxx:
        if (left < 256) {
          return {{}, static_cast<std::uint16_t>(0x6C00 | left)};
        }
        answer.sw = swEndOfFile;
        break;
    }
  }
  return answer;
}

SimCard::Answer SimCard::updateBinary(const SimCommand& command, Channel& channel) {
  const bool bySfi = (command.p1 & 0x80) != 0;
  const auto [ef, sw] = targetEf(channel, bySfi ? command.p1 & 0x1F : 0, false, true);
  if (ef == nullptr) {
    return {{}, sw};
  }
  if (command.data.empty()) {
    return {{}, swWrongLength};
  }
  const std::size_t offset = bySfi ? command.p2 : static_cast<std::size_t>((command.p1 & 0x7F) << 8 | command.p2);
  // Writing may start at the end of the data to extend it, up to capacity: with 10 bytes of data
  // and capacity 16, 6 bytes at offset 10 fit, but 7 give 6A84.
  if (offset > ef->data.size()) {
    return {{}, swWrongOffset};
  }
  if (offset + command.data.size() > ef->capacity) {
    return {{}, swNoSpace};
  }
  if (ef->data.size() < offset + command.data.size()) {
    ef->data.resize(offset + command.data.size());
  }
  std::copy(command.data.begin(), command.data.end(), ef->data.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

SimCard::Answer SimCard::readRecord(const SimCommand& command, Channel& channel) {
  const auto [ef, sw] = targetEf(channel, command.p2 >> 3, true, false);
  if (ef == nullptr) {
    return {{}, sw};
  }
  const std::size_t count = ef->records.size();
  std::size_t number = 0;
  // P2 low bits: 04 is record P1 (P1 0 meaning the current record), 00 the first, 01 the last, 02
  // the next and 03 the previous. Previous with no current record gives the last; previous from
  // record 1 gives 6A83.
  switch (command.p2 & 0x07) {
    case 0x04:
      number = command.p1 != 0 ? command.p1 : channel.record;
      break;
    case 0x00:
      number = 1;
      break;
    case 0x01:
      number = count;
      break;
    case 0x02:
      number = channel.record + 1;
      break;
    case 0x03:
      number = channel.record == 0 ? count : channel.record - 1;
      break;
    default:
      return {{}, swWrongP1P2};
  }
  if (number == 0 || number > count) {
    return {{}, swRecordNotFound};
  }
  // Only the relative modes move the current record, and they do so before Le is checked, so a
  // command without Le still advances it.
  if ((command.p2 & 0x07) != 0x04) {
    channel.record = number;
  }
  const Bytes& record = ef->records[number - 1];
  if (!command.ne) {
    return {{}, swWrongLength};
  }
  // Le shorter than a record under 256 bytes gives 6Cxx with the record length (Le 4 for 10 bytes
  // gives 6C0A). A longer record is returned whole, and shape then splits it at Le.
  if (*command.ne < record.size() && record.size() < 256) {
    return {{}, static_cast<std::uint16_t>(0x6C00 | record.size())};
  }
  return {record, swOk};
}

SimCard::Answer SimCard::updateRecord(const SimCommand& command, Channel& channel) {
  const auto [ef, sw] = targetEf(channel, command.p2 >> 3, true, true);
  if (ef == nullptr) {
    return {{}, sw};
  }
  // Only by record number: P1, or the current record when P1 is 0. Linear fixed records keep their
  // length; linear variable ones may change it.
  if ((command.p2 & 0x07) != 0x04) {
    return {{}, swWrongP1P2};
  }
  const std::size_t number = command.p1 != 0 ? command.p1 : channel.record;
  if (number == 0 || number > ef->records.size()) {
    return {{}, swRecordNotFound};
  }
  Bytes& record = ef->records[number - 1];
  if (command.data.empty() || (ef->kind == SimFileKind::linearFixed && command.data.size() != record.size())) {
    return {{}, swWrongLength};
  }
  record = command.data;
  return {};
}

SimCard::Answer SimCard::appendRecord(const SimCommand& command, Channel& channel) {
  // P1 must be 0 and the low P2 bits 000, which leaves only the SFI in P2.
  if (command.p1 != 0 || (command.p2 & 0x07) != 0) {
    return {{}, swWrongP1P2};
  }
  const auto [ef, sw] = targetEf(channel, command.p2 >> 3, true, true);
  if (ef == nullptr) {
    return {{}, sw};
  }
  // A record of 1 to 255 bytes; in a linear fixed file it must match the first record's length. At
  // most 254 records fit.
  if (command.data.empty() || command.data.size() > 255 ||
      (ef->kind == SimFileKind::linearFixed && !ef->records.empty() &&
       command.data.size() != ef->records.front().size())) {
    return {{}, swWrongLength};
  }
  if (ef->records.size() >= 254) {
    return {{}, swNoSpace};
  }
  ef->records.push_back(command.data);
  // The appended record becomes the current one.
  channel.record = ef->records.size();
  return {};
}

// ---- PINs

SimCard::Answer SimCard::wrongSecret(SimPinSpec& pin) {
  // Counts down but not below 0, and answers 63Cx with the retries left, capped at 15: 3 retries
  // become 2 and give 63C2.
  pin.retries = std::max(pin.retries - 1, 0);
  return {{}, static_cast<std::uint16_t>(0x63C0 | std::min(pin.retries, 15))};
}

SimCard::Answer SimCard::verify(const SimCommand& command) {
  // P1 FF resets the PIN to not verified without checking anything else; P1 00 verifies.
  if (command.p1 != 0x00 && command.p1 != 0xFF) {
    return {{}, swWrongP1P2};
  }
  const auto found = pins_.find(command.p2);
  if (found == pins_.end()) {
    return {{}, swReferenceNotFound};
  }
  SimPinSpec& pin = found->second;
  if (command.p1 == 0xFF) {
    verified_.erase(pin.reference);  // back to "not verified"
    return {};
  }
  // Every non-empty secret presented is kept, right or wrong, before the transport and blocked
  // checks, so linesShowingSecrets can look for it.
  if (!command.data.empty()) {
    secrets_.push_back(command.data);
  }
  if (pin.transport) {
    return {{}, swConditionsOfUse};
  }
  if (pin.retries == 0) {
    return {{}, swBlocked};
  }
  // Empty data asks for the status: 9000 if verified, otherwise 63Cx with the retries left, and no
  // try is spent.
  if (command.data.empty()) {
    if (verified_.count(pin.reference) != 0) {
      return {};
    }
    return {{}, static_cast<std::uint16_t>(0x63C0 | std::min(pin.retries, 15))};
  }
  // A wrong value also drops an earlier verification.
  if (command.data != pin.value) {
    verified_.erase(pin.reference);
    return wrongSecret(pin);
  }
  pin.retries = pin.maxRetries;
  verified_.insert(pin.reference);
  return {};
}

SimPinSpec* SimCard::pinCommandTarget(const SimCommand& command, std::uint16_t& refusal) {
  // Checks shared by CHANGE REFERENCE DATA and RESET RETRY COUNTER: P1 00 or 01 and a known PIN in
  // P2. The data is recorded as a presented secret before any value is checked.
  if (command.p1 != 0x00 && command.p1 != 0x01) {
    refusal = swWrongP1P2;
    return nullptr;
  }
  const auto found = pins_.find(command.p2);
  if (found == pins_.end()) {
    refusal = swReferenceNotFound;
    return nullptr;
  }
  if (!command.data.empty()) {
    secrets_.push_back(command.data);
  }
  return &found->second;
}

SimCard::Answer SimCard::changeReferenceData(const SimCommand& command) {
  std::uint16_t refusal = swOk;
  SimPinSpec* target = pinCommandTarget(command, refusal);
  if (target == nullptr) {
    return {{}, refusal};
  }
  SimPinSpec& pin = *target;
  if (pin.retries == 0) {
    return {{}, swBlocked};
  }
  Bytes newValue;
  // P1 00 takes the old value followed by the new, even for a transport PIN: old value 31 32 33 34
  // and data 31 32 33 34 35 36 give the new value 35 36. P1 01 takes the new value alone and needs
  // a verified PIN that is not in transport state.
  if (command.p1 == 0x00) {
    if (!startsWith(command.data, pin.value)) {
      return wrongSecret(pin);
    }
    newValue.assign(command.data.begin() + static_cast<std::ptrdiff_t>(pin.value.size()), command.data.end());
  } else {
    if (pin.transport) {
      return {{}, swConditionsOfUse};
    }
    if (verified_.count(pin.reference) == 0) {
      return {{}, swSecurityStatus};
    }
    newValue = command.data;
  }
  // An empty new value is wrong data and changes nothing; the old value was accepted, so no retry
  // is spent.
  if (newValue.empty()) {
    return {{}, swWrongData};
  }
  pin.value = std::move(newValue);
  pin.transport = false;
  pin.retries = pin.maxRetries;
  // Success leaves the PIN verified and out of transport state.
  verified_.insert(pin.reference);
  return {};
}

SimCard::Answer SimCard::resetRetryCounter(const SimCommand& command) {
  std::uint16_t refusal = swOk;
  SimPinSpec* target = pinCommandTarget(command, refusal);
  if (target == nullptr) {
    return {{}, refusal};
  }
  SimPinSpec& pin = *target;
  // Needs a PIN named by unblockedBy; without one, or when it is unknown, the answer is 6985.
  const auto puk = pin.unblockedBy ? pins_.find(*pin.unblockedBy) : pins_.end();
  if (puk == pins_.end()) {
    return {{}, swConditionsOfUse};
  }
  if (puk->second.retries == 0) {
    return {{}, swBlocked};
  }
  // P1 00 takes the PUK followed by the new PIN. P1 01 takes exactly the PUK, and the PIN keeps
  // its value. A wrong PUK costs a PUK retry.
  if (!startsWith(command.data, puk->second.value) ||
      (command.p1 == 0x01 && command.data.size() != puk->second.value.size())) {
    return wrongSecret(puk->second);
  }
  // The PUK counter refills once the PUK matches, even if the new value is then refused as empty.
  puk->second.retries = puk->second.maxRetries;
  if (command.p1 == 0x00) {
    Bytes newValue;
    newValue.assign(command.data.begin() + static_cast<std::ptrdiff_t>(puk->second.value.size()), command.data.end());
    if (newValue.empty()) {
      return {{}, swWrongData};
    }
    pin.value = std::move(newValue);
  }
  // Refills the PIN's retries but neither verifies it nor clears its transport state.
  pin.retries = pin.maxRetries;
  return {};
}

// ---- Security environment and operations

SimCard::Answer SimCard::manageSecurityEnvironment(const SimCommand& command, Channel& channel) {
  // P1 F3 (RESTORE) ignores P2 and empties this channel's whole environment.
  if (command.p1 == 0xF3) {
    channel.environment.clear();  // RESTORE: the card's default environment is empty
    return {};
  }
  // Only SET is accepted: low nibble 1 and some usage bits in the high nibble, as in 41, 81 or F1.
  if ((command.p1 & 0x0F) != 0x01 || (command.p1 & 0xF0) == 0) {
    return {{}, swWrongP1P2};
  }
  Template crt;
  const Bytes& d = command.data;
  for (std::size_t i = 0; i < d.size();) {
    // Only one-byte lengths are read, and each value must be non-empty and lie within the data;
    // otherwise the answer is 6A80.
    if (i + 2 > d.size() || i + 2 + d[i + 1] > d.size() || d[i + 1] == 0) {
      return {{}, swWrongData};
    }
    const std::uint8_t tag = d[i];
    const Bytes value(d.begin() + static_cast<std::ptrdiff_t>(i + 2),
                      d.begin() + static_cast<std::ptrdiff_t>(i + 2 + d[i + 1]));
    // Longer values keep only their last byte: the key reference 84 02 00 05 is stored as 05.
    if (tag == 0x80) {
      crt.algorithm = value.back();
    } else if (tag == 0x83 || tag == 0x84) {
      crt.key = value.back();
    }
    i += 2 + value.size();
  }
  // A key reference must name a key added with addKey; the algorithm byte is not checked here.
  if (crt.key && keys_.count(*crt.key) == 0) {
    return {{}, swReferenceNotFound};
  }
  // Stored under P2, the CRT tag (A4, B6, B8), replacing what that tag held on this channel only.
  channel.environment[command.p2] = crt;
  return {};
}

SimCard::Answer SimCard::sign(const Template* crt, const Bytes& input) {
  // With no template for the operation, or one without a key, the answer is 6985.
  if (crt == nullptr || !crt->key) {
    return {{}, swConditionsOfUse};
  }
  // at() relies on the check MSE made; no shown code removes keys.
  const Key& key = keys_.at(*crt->key);
  if (!key.use.allows(verified_)) {
    return {{}, swSecurityStatus};
  }
  SimSignScheme scheme = SimSignScheme::byKey;
  // The algorithm byte picks a scheme through options_.signSchemes; an unmapped or absent
  // algorithm falls back to byKey.
  if (crt->algorithm) {
    if (const auto s = options_.signSchemes.find(*crt->algorithm); s != options_.signSchemes.end()) {
      scheme = s->second;
    }
  }
  // Any signing failure, including a scheme that does not fit the key or a PSS input of the wrong
  // length, gives 6A80.
  std::optional<Bytes> signature = signWith(key.key.get(), scheme, input);
  if (!signature) {
    return {{}, swWrongData};
  }
  return {std::move(*signature), swOk};
}

SimCard::Answer SimCard::decipher(const Template* crt, const Bytes& input) {
  if (crt == nullptr || !crt->key) {
    return {{}, swConditionsOfUse};
  }
  const Key& key = keys_.at(*crt->key);
  if (!key.use.allows(verified_)) {
    return {{}, swSecurityStatus};
  }
  if (EVP_PKEY_get_base_id(key.key.get()) != EVP_PKEY_RSA) {
    return {{}, swFunctionNotSupported};
  }
  if (input.size() < 2) {
    return {{}, swWrongLength};
  }
  SimDecipherScheme scheme = SimDecipherScheme::byIndicator;
  if (crt->algorithm) {
    if (const auto s = options_.decipherSchemes.find(*crt->algorithm); s != options_.decipherSchemes.end()) {
      scheme = s->second;
    }
  }
  if (scheme == SimDecipherScheme::byIndicator) {
    // The first byte is a padding indicator, and it is always stripped. When the scheme comes from
    // it, 81 selects PKCS#1 and any other value raw RSA.
    scheme = input[0] == 0x81 ? SimDecipherScheme::rsaPkcs1 : SimDecipherScheme::rsaRaw;
  }
  const Bytes cryptogram(input.begin() + 1, input.end());
  std::optional<Bytes> plain = rsaWithPadding(key.key.get(), false, cryptogram,
                                              scheme == SimDecipherScheme::rsaPkcs1 ? RSA_PKCS1_PADDING : RSA_NO_PADDING);
  if (!plain) {
    return {{}, swWrongData};
  }
  return {std::move(*plain), swOk};
}

SimCard::Answer SimCard::performSecurityOperation(const SimCommand& command, Channel& channel) {
  const auto crtOf = [&](std::uint8_t tag) -> const Template* {
    const auto t = channel.environment.find(tag);
    return t != channel.environment.end() ? &t->second : nullptr;
  };
  // 9E 9A signs with the B6 template, and 80 86 deciphers with the B8 template; any other P1 P2
  // gives 6A86.
  if (command.p1 == 0x9E && command.p2 == 0x9A) {
    return sign(crtOf(crtSignature), command.data);
  }
  if (command.p1 == 0x80 && command.p2 == 0x86) {
    return decipher(crtOf(crtConfidentiality), command.data);
  }
  return {{}, swWrongP1P2};
}

SimCard::Answer SimCard::internalAuthenticate(const SimCommand& command, Channel& channel) {
  if (command.p1 != 0 || command.p2 != 0) {
    return {{}, swWrongP1P2};
  }
  // Signs with the A4 template along the same path as PSO signing.
  const auto t = channel.environment.find(crtAuthentication);
  return sign(t != channel.environment.end() ? &t->second : nullptr, command.data);
}

SimCard::Answer SimCard::getChallenge(const SimCommand& command) {
  if (command.p1 != 0 || command.p2 != 0) {
    return {{}, swWrongP1P2};
  }
  if (!command.ne || *command.ne > options_.maxChallenge) {
    return {{}, swWrongLength};
  }
  Bytes challenge(*command.ne);
  // Deterministic: the call count times 2654435761 seeds a 32-bit xorshift, so the bytes depend
  // only on how many challenges this card has given.
  std::uint32_t x = ++challengeCounter_ * 2654435761u;
  for (std::uint8_t& b : challenge) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return {std::move(challenge), swOk};
}

SimCard::Answer SimCard::manageChannel(const SimCommand& command) {
  const auto limit = static_cast<std::size_t>(options_.channels);
  // P1 00 opens a channel. P2 names the channel, or with P2 0 the card picks the lowest closed one
  // above 0 and returns its number, which requires Le.
  if (command.p1 == 0x00) {
    std::size_t number = command.p2;
    if (number == 0) {
      // With 4 channels and channels 1 and 2 open, number runs 1, 2, 3 and stops at 3; when all
      // are open it reaches the limit and gives 6A81.
      while (++number < limit && channels_[number].open) {
      }
      if (!command.ne) {
        return {{}, swWrongLength};
      }
    }
    if (number >= limit) {
      return {{}, swFunctionNotSupported};
    }
    if (channels_[number].open) {
      return {{}, swWrongP1P2};
    }
    Channel& from = channels_[static_cast<std::size_t>(command.channel)];
    // A channel opened from the basic channel starts at the MF; one opened from another channel
    // takes that channel's DF, with no EF and an empty environment.
    channels_[number] = Channel{true, command.channel == 0 ? mf_.get() : from.df, nullptr, 0, {}};
    if (command.p2 == 0) {
      return {{static_cast<std::uint8_t>(number)}, swOk};
    }
    return {};
  }
  if (command.p1 == 0x80) {
    // P1 80 closes the channel in P2, or the channel the command came in on when P2 is 0; the
    // basic channel cannot be closed.
    const std::size_t number = command.p2 != 0 ? command.p2 : static_cast<std::size_t>(command.channel);
    if (number == 0 || number >= limit || !channels_[number].open) {
      return {{}, swWrongP1P2};
    }
    channels_[number] = Channel{};
    return {};
  }
  return {{}, swWrongP1P2};
}

// ---- State and log

int SimCard::openChannels() const {
  std::lock_guard lock(mutex_);
  // Counts the channels other than the basic one, which is always open.
  return static_cast<int>(std::count_if(channels_.begin() + 1, channels_.end(), [](const Channel& c) { return c.open; }));
}

std::optional<Bytes> SimCard::fileData(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const Node* node = findPath(path);
  // Test-side access that ignores access conditions; DFs and record files give nothing.
  if (node == nullptr || node->kind != SimFileKind::transparent) {
    return std::nullopt;
  }
  return node->data;
}

std::optional<std::vector<Bytes>> SimCard::fileRecords(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const Node* node = findPath(path);
  if (node == nullptr || !node->isRecordEf()) {
    return std::nullopt;
  }
  return node->records;
}

bool SimCard::setFileData(const std::string& path, const Bytes& data) {
  std::lock_guard lock(mutex_);
  Node* node = findPath(path);
  if (node == nullptr || node->kind != SimFileKind::transparent) {
    return false;
  }
  node->data = data;
  // Raises capacity when needed, so a later UPDATE BINARY can write up to the new length; it never
  // lowers it.
  node->capacity = std::max(node->capacity, data.size());
  return true;
}

std::string SimCard::currentPath(int channel) const {
  std::lock_guard lock(mutex_);
  if (channel < 0 || channel >= maxChannels || !channels_[static_cast<std::size_t>(channel)].open) {
    return {};
  }
  const Channel& c = channels_[static_cast<std::size_t>(channel)];
  // Gives the EF when one is selected, else the DF; a closed or out-of-range channel gives an
  // empty string.
  return pathOf(c.ef != nullptr ? c.ef : c.df);
}

int SimCard::pinRetries(std::uint8_t reference) const {
  std::lock_guard lock(mutex_);
  const auto pin = pins_.find(reference);
  // -1 for an unknown reference.
  return pin != pins_.end() ? pin->second.retries : -1;
}

bool SimCard::pinVerified(std::uint8_t reference) const {
  std::lock_guard lock(mutex_);
  return verified_.count(reference) != 0;
}

bool SimCard::pinInTransportState(std::uint8_t reference) const {
  std::lock_guard lock(mutex_);
  const auto pin = pins_.find(reference);
  return pin != pins_.end() && pin->second.transport;
}

std::optional<Bytes> SimCard::pinValue(std::uint8_t reference) const {
  std::lock_guard lock(mutex_);
  const auto pin = pins_.find(reference);
  if (pin == pins_.end()) {
    return std::nullopt;
  }
  return pin->second.value;
}

EVP_PKEY* SimCard::key(std::uint8_t reference) const {
  std::lock_guard lock(mutex_);
  const auto k = keys_.find(reference);
  return k != keys_.end() ? k->second.key.get() : nullptr;
}

std::vector<SimEvent> SimCard::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Bytes> SimCard::commands() const {
  std::lock_guard lock(mutex_);
  std::vector<Bytes> out;
  for (const SimEvent& e : events_) {
    if (e.kind == SimEvent::Kind::apdu) {
      out.push_back(e.command);
    }
  }
  return out;
}

int SimCard::resets() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(
      std::count_if(events_.begin(), events_.end(), [](const SimEvent& e) { return e.kind == SimEvent::Kind::reset; }));
}

void SimCard::clearLog() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::vector<Bytes> SimCard::presentedSecrets() const {
  std::lock_guard lock(mutex_);
  return secrets_;
}

// Returns each line that contains a presented secret as spaced hex, unspaced hex, or as text when
// every byte is printable. Each line is tried as written and lowered, so a lower-case form also
// matches upper-case text, and a line is listed once.
std::vector<std::string> linesShowingSecrets(const SimCard& card, const std::vector<std::string>& lines) {
  std::vector<std::string> forms;
  for (const Bytes& secret : card.presentedSecrets()) {
    // Empty secrets are skipped, since an empty form would match every line.
    if (secret.empty()) {
      continue;
    }
    forms.push_back(qel::bytesToHex(secret.data(), secret.size(), ' '));
    forms.push_back(qel::bytesToHex(secret.data(), secret.size()));
    if (std::all_of(secret.begin(), secret.end(), [](std::uint8_t c) { return std::isprint(c) != 0; })) {
      forms.emplace_back(secret.begin(), secret.end());
    }
  }
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const std::string& form : forms) {
      if (line.find(form) != std::string::npos || lower.find(form) != std::string::npos) {
        found.push_back(line);
        break;
      }
    }
  }
  return found;
}

}  // namespace qel::test
