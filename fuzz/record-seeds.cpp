// Writes the seeds that the fuzz targets cannot be given as fixed files because they depend
// on the code and the OpenSSL they run with, or are made by the code itself: whole EAP
// conversations between the test client and the server, recorded on loopback UDP, and a
// key store written by the key-store interface. fuzz/run.sh runs it before the targets.
//
//   record_seeds <directory>   writes <directory>/server/<variant>, <directory>/wyrtest/<variant>,
//                              <directory>/keystore/{file,payload}
//
// Each client variant (support/WyrtestHarness.h) talks to a server run as the server target
// runs it, on the peer's thread: the client's datagrams become a server seed, the server's
// answers (behind the variant byte) a wyrtest seed. Each seed is then replayed as its target
// replays it; the run fails (exit code 1) unless the replay gives the very answers of the
// recording, so that seeds which would stop half-way are never handed to the fuzzer.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asn1/Mif.h"
#include "pki/QelPki.h"
#include "pki/QelPkiSession.h"
#include "pki/SecretBuffer.h"
#include "pki/interfaces/KeyStoreFile.h"
#include "pki/interfaces/KeyStoreProtection.h"
#include "pki/interfaces/KeyStoreRecords.h"
#include "pki/interfaces/QelKeyStoreInterface.h"
#include "pki/startup/QelPkiInit.h"
#include "qelwyr/WyrSrv.h"
#include "support/FuzzRandom.h"
#include "support/LoopbackPeer.h"
#include "support/PkiHarness.h"
#include "support/Report.h"
#include "support/ServerHarness.h"
#include "support/TempDir.h"
#include "support/WyrtestHarness.h"
#include "util/QelIpAddr.h"
#include "util/UdpSrv.h"
#include "x509/TlsHelper.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A server run as the server target runs it, with its listener socket bound so that its
// answers reach the peer's answer socket.
struct Server {
  std::int64_t now = 1000;
  std::unique_ptr<WyrSrv> server;
  qel::UniqueFd answers;
  int answersPort = 0;

  Server() {
    fuzz::resetRandom(fuzz::serverSeed);
    server = fuzz::makeServer(&now);
    server->Listener().listen(nullptr, 0, nullptr);
    answers = fuzz::loopbackSocket(&answersPort);
  }
  fuzz::Peer peer() const { return {QelIpAddr("127.0.0.1"), answersPort}; }
};

// What one conversation leaves behind.
struct Conversation {
  Bytes serverInput;           // the client's datagrams as server records
  std::vector<Bytes> answers;  // the server's datagrams
  Bytes clientInput;           // the variant, then the server's datagrams as answer records
  std::string clientOutput;    // what the client printed
};

std::string runClient(const fuzz::ClientVariant& variant, fuzz::LoopbackPeer& peer) {
  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&text, &length);
  fuzz::resetRandom(fuzz::clientSeed);
  fuzz::runClient(variant, peer.port(), out);
  fuzz::stopRandom();
  peer.finish();
  std::fclose(out);
  std::string printed(text, length);
  std::free(text);
  return printed;
}

Conversation record(std::uint8_t index, fuzz::LoopbackPeer& peer) {
  Conversation conversation;
  conversation.clientInput.push_back(index);
  std::unique_ptr<Server> server;  // made on the peer's thread, whose random bytes it draws
  peer.serve([&](std::span<const std::uint8_t> request) {
    if (!server) server = std::make_unique<Server>();
    fuzz::appendRecord(conversation.serverInput, request);
    server->server->HandleDatagram(request.data(), static_cast<unsigned>(request.size()), server->peer().address,
                                   server->answersPort);
    std::vector<fuzz::Datagram> sent;
    // The server answers at once or not at all; the wait covers a machine too busy to
    // deliver at once.
    for (Bytes& answer : fuzz::receive(server->answers.get(), 1, 200)) {
      fuzz::appendAnswerRecord(conversation.clientInput, answer);
      conversation.answers.push_back(answer);
      sent.push_back({std::move(answer), false});
    }
    return sent;
  });
  conversation.clientOutput = runClient(fuzz::clientVariants()[index], peer);
  server.reset();
  return conversation;
}

bool serverReplays(const Conversation& conversation) {
  Server server;
  fuzz::runRecords(*server.server, server.now, conversation.serverInput, server.peer());
  fuzz::stopRandom();
  return fuzz::receive(server.answers.get(), conversation.answers.size(), 2000) == conversation.answers;
}

bool clientReplays(const Conversation& conversation, fuzz::LoopbackPeer& peer) {
  peer.serve(fuzz::replay(std::span(conversation.clientInput).subspan(1)));
  return runClient(fuzz::clientVariant(conversation.clientInput[0]), peer) == conversation.clientOutput;
}

void write(const std::filesystem::path& path, const Bytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ---- The key store

using fuzz::storePin;

// The DER of the private key as the store takes it (RSAPrivateKey or ECPrivateKey).
Bytes privateKeyDer(const EVP_PKEY* key) {
  unsigned char* out = nullptr;
  const int length = i2d_PrivateKey(key, &out);
  Bytes bytes(out, out + std::max(length, 0));
  OPENSSL_free(out);
  return bytes;
}

// A request block: the PKCS#10 request of the key, and a number of the caller's.
Bytes requestBlock(EVP_PKEY* key) {
  const qel::mivera::OpenSslPtr<X509_REQ> request(X509_REQ_new());
  X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(request.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz request"), -1, -1, 0);
  X509_REQ_set_pubkey(request.get(), key);
  X509_REQ_sign(request.get(), key, EVP_sha256());
  unsigned char* out = nullptr;
  const int length = i2d_X509_REQ(request.get(), &out);
  Mif block;
  block.AddRecord(qel::pki::keystore::requestDer, out, static_cast<std::uint32_t>(std::max(length, 0)));
  block.AddInt(qel::pki::keystore::requestCallerValue, 7);
  OPENSSL_free(out);
  return {block.Data(), block.Data() + block.Length()};
}

// The key block with its key enciphered anew with one iteration, so that a PIN check on it
// is quick; the block as it was when that fails.
Bytes fastKeyBlock(const std::uint8_t* value, std::uint32_t length) {
  using namespace qel::pki::keystore;
  using qel::pki::KeyStoreProtection;
  const Mif block(value, length);
  const Bytes unchanged(value, value + length);
  std::vector<std::uint8_t> mac;
  const std::optional<KeyStoreProtection> slow = KeyStoreProtection::readFrom(block, &mac);
  const std::uint8_t* enciphered = nullptr;
  const std::uint8_t* id = nullptr;
  int encipheredLength = 0;
  int idLength = 0;
  std::int32_t type = 0;
  std::int32_t bits = 0;
  if (!slow || !block.TryGetBinPtr(keyBlockEnciphered, &enciphered, &encipheredLength) ||
      !block.TryGetBinPtr(keyBlockId, &id, &idLength) || !block.TryGetInt(keyBlockType, &type) ||
      !block.TryGetInt(keyBlockBits, &bits)) {
    return unchanged;
  }
  const auto key = slow->CryptStorePayload(storePin, false, enciphered, static_cast<std::size_t>(encipheredLength));
  const KeyStoreProtection fast(slow->cipherId(), 1, slow->salt());
  const auto sealed = key ? fast.seal(storePin, key->data(), static_cast<std::size_t>(key->size())) : std::nullopt;
  Mif out;
  if (!sealed || !fast.writeTo(out) ||
      !out.AddRecord(KeyStoreProtection::recordMac, sealed->mac.data(),
                     static_cast<std::uint32_t>(sealed->mac.size())) ||
      !out.AddRecord(keyBlockEnciphered, sealed->enciphered->data(),
                     static_cast<std::uint32_t>(sealed->enciphered->size())) ||
      !out.AddInt(keyBlockType, type) || !out.AddInt(keyBlockBits, bits) ||
      !out.AddRecord(keyBlockId, id, static_cast<std::uint32_t>(idLength))) {
    return unchanged;
  }
  return {out.Data(), out.Data() + out.Length()};
}

// A store under the PIN with an EC and an RSA key, their certificates and a request, written
// by the interface, then with its keys and the file enciphered anew with one iteration: the
// file, and its payload.
bool keyStoreSeeds(const std::filesystem::path& directory) {
  const fuzz::TempDir store;
  const std::string path = store.file("store.dat");
  Mif block;
  block.AddStr(QelKeyStoreInterface::initStorePath, path);
  block.AddStr(QelKeyStoreInterface::initGlobalPin, storePin);
  QelPkiSession session{QelPkiInterfacePtr<>(CreateQelKeyStoreInterface())};
  int err = 0;
  session.GetInterface()->Init(reinterpret_cast<const char*>(block.Data()), static_cast<int>(block.Length()), 0, &err);
  const auto add = [&](int type, const Bytes& data) {
    return session.UpdateData(type, 0, data.data(), static_cast<int>(data.size()), &err) == 1;
  };
  bool stored = true;
  for (const unsigned rsaBits : {0u, 1024u}) {
    const fuzz::Credentials credentials = fuzz::makeCredentials("fuzz store", 3 + rsaBits, 0, rsaBits);
    stored = stored && add(QelPkiInterface::dataPrivateKey, privateKeyDer(credentials.key.get())) &&
             add(QelPkiInterface::dataCertificate, credentials.certDer) &&
             add(QelKeyStoreInterface::dataRequest, requestBlock(credentials.key.get()));
  }
  std::ifstream in(path, std::ios::binary);
  const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::unique_ptr<qel::pki::SecretBuffer> payload;
  if (!stored || qel::pki::KeyStoreFile::open(image.data(), image.size(), storePin, &payload) !=
                     qel::pki::KeyStoreFile::Status::ok) {
    std::fprintf(stderr, "record_seeds: the key store could not be written and read\n");
    return false;
  }
  Mif fast;
  Mif(payload->data(), static_cast<std::uint32_t>(payload->size()))
      .ForEachRecord([&](std::uint16_t oid, const std::uint8_t* value, std::uint32_t length) {
        const Bytes record =
            oid == qel::pki::keystore::payloadKey ? fastKeyBlock(value, length) : Bytes(value, value + length);
        fast.AddRecord(oid, record.data(), static_cast<std::uint32_t>(record.size()));
      });
  Bytes payloadSeed = {1};
  payloadSeed.insert(payloadSeed.end(), fast.Data(), fast.Data() + fast.Length());
  const Bytes sealed = fuzz::sealStore(std::span(payloadSeed).subspan(1));
  Bytes fileSeed = {0};
  fileSeed.insert(fileSeed.end(), sealed.begin(), sealed.end());
  write(directory / "keystore" / "file", fileSeed);
  write(directory / "keystore" / "payload", payloadSeed);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: record_seeds <directory>\n");
    return 2;
  }
  // A client whose server does not answer would wait for ever.
  alarm(120);
  TlsHelperInit();
  // OpenSSL's errors of refused handshakes go to standard output.
  if (!fuzz::traceWanted()) std::freopen("/dev/null", "w", stdout);
  fuzz::installDeterministicRandom();
  fuzz::serverCredentials();
  fuzz::startPki(qelPkiKeyStore);
  const std::filesystem::path directory = argv[1];
  fuzz::LoopbackPeer peer;
  int failed = 0;
  const auto& variants = fuzz::clientVariants();
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const Conversation conversation = record(static_cast<std::uint8_t>(i), peer);
    const bool server = serverReplays(conversation);
    const bool client = clientReplays(conversation, peer);
    if (!server || !client) {
      std::fprintf(stderr, "record_seeds: %s: the %s replay differs from the recording\n", variants[i].name,
                   !server ? "server" : "client");
      ++failed;
      continue;
    }
    write(directory / "server" / variants[i].name, conversation.serverInput);
    write(directory / "wyrtest" / variants[i].name, conversation.clientInput);
  }
  if (!keyStoreSeeds(directory)) ++failed;
  TlsHelperCleanup();
  return failed == 0 ? 0 : 1;
}
