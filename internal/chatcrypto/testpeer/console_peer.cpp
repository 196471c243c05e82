/*
 * Plays the console and the browser in tests: it seals jobs, commands, images and other texts for
 * a runner and opens what the runner seals. Images are sealed first, their digests go into an
 * inner message, and that message is sealed under a binding text made from the record's clear
 * fields. A command is also bound to the sealing of its job's prompt, so the job must be sealed
 * before the command. The pairing answer is built apart from this with OpenSSL key agreement, key
 * derivation and AES-GCM. Sealing failures throw, while the opening methods return their errors as
 * results.
 */
#include "internal/chatcrypto/testpeer/console_peer.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

#include "internal/base/encoding.h"
#include "internal/base/record.h"

namespace vorn::testpeer {
namespace {

// The console's own copies of the labels.
constexpr std::string_view kScheme = "vorn-chat-v1";
// Each label is the second entry of a binding text, which keeps the uses apart. A title and a
// set-up report are both bound to a single id, and only the label stops one from opening as the
// other.
constexpr std::string_view kPrompt = "sealed-prompt-v1";
constexpr std::string_view kCommand = "command-v1";
constexpr std::string_view kTitle = "title";
constexpr std::string_view kEvent = "event";
constexpr std::string_view kDraft = "draft";
constexpr std::string_view kSetup = "setup";
constexpr std::string_view kControl = "control";
constexpr std::string_view kProjectSecret = "project-secret";
constexpr std::string_view kAttachment = "attachment";
constexpr std::string_view kPairing = "machine-pairing-v1";

// Turns an error into an exception, so that a failure of the peer itself ends the test and is not
// mistaken for a refusal by the runner.
template <class T>
T Must(base::Result<T> r) {
  if (!r) throw std::runtime_error("test peer: " + r.error().Message());
  return std::move(*r);
}

std::string Hex(std::string_view bytes) { return base::HexEncode(bytes); }

// Returns the 32 raw bytes. Callers turn them into hex or cut them as they need.
std::string Sha256(std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), 32);
}

// Binding parts are all strings, so a flag is written as the quoted word "true" or "false", not as
// a JSON boolean.
std::string Flag(bool v) { return v ? "true" : "false"; }

// Returns the nonce of a sealed prompt, or "" when the prompt is not sealed. With
// "vorn-e2ee:v1:K:N:C" it skips 13 characters of prefix, 1 of key id and 1 colon, leaving "N:C",
// and cuts that at the colon to get "N".
std::string PolicyIDOf(std::string_view prompt) {
  auto [id, ok] = chatcrypto::EnvelopeKeyID(prompt);
  if (!ok) return "";
  // "vorn-e2ee:v1:<id>:<nonce>:<ct>"
  std::string_view rest = prompt.substr(std::string_view("vorn-e2ee:v1:").size() + id.size() + 1);
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace

// Writes a compact JSON array, such as ["vorn-chat-v1","title","job_a"]. Both sides must produce
// the same bytes, so order and spacing matter. The quoting keeps parts apart: "a","bc" and
// "ab","c" give different texts. Text that is not valid UTF-8 makes dump() throw.
std::string ConsoleBinding(std::string_view label, const std::vector<std::string>& parts) {
  nlohmann::json arr = nlohmann::json::array();
  arr.push_back(std::string(kScheme));
  arr.push_back(std::string(label));
  for (const auto& p : parts) arr.push_back(p);
  return arr.dump();
}

ConsolePeer::ConsolePeer()
    : ConsolePeer([] {
        // 32 random bytes in base64, the same text form that the other constructor takes.
        unsigned char raw[32];
        RAND_bytes(raw, sizeof raw);
        return base::Base64Encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
      }()) {}

// The key is parsed from the member, since the parameter has been moved from by then. This needs
// recovery_ to be declared before key_ in the class.
ConsolePeer::ConsolePeer(std::string recovery)
    : recovery_(std::move(recovery)), key_(Must(chatcrypto::Parse(recovery_))) {}

std::string ConsolePeer::Seal(std::string_view plaintext, std::string_view binding) const {
  return Must(key_.Seal(plaintext, binding));
}

// Seals the whole image record as JSON, so the real media type is hidden along with the data. The
// binding is the same for all images and names no job. What ties an image to its prompt or command
// is the digest listed in the message.
protocol::Image ConsolePeer::SealImage(const protocol::Image& plain) const {
  std::string sealed = Seal(Must(base::ToJSON(plain)), ConsoleBinding(kAttachment, {"image"}));
  return protocol::Image{std::string(protocol::kEncryptedMediaType), base::Base64Encode(sealed)};
}

// Leaves out fields that are empty or zero. The text "Hi" with policy version 4 gives
// vorn-message:v1:{"policy_version":4,"text":"Hi"}, with the keys in alphabetical order as the
// JSON library stores them.
std::string ConsolePeer::Message(std::string_view text, std::string_view instructions,
                                 std::span<const protocol::Image> sealed_images, int64_t policy_version,
                                 std::string_view base_ahead) {
  nlohmann::json m;
  m["text"] = std::string(text);
  if (!instructions.empty()) m["instructions"] = std::string(instructions);
  if (!sealed_images.empty()) {
    m["images"] = nlohmann::json::array();
    // The digest covers the sealed bytes after base64 decoding, not the base64 text and not the
    // plain picture. The list keeps the order of the images.
    for (const auto& image : sealed_images) m["images"].push_back(Hex(Sha256(Must(base::Base64Decode(image.data)))));
  }
  if (policy_version != 0) m["policy_version"] = policy_version;
  if (!base_ahead.empty()) m["base_ahead"] = std::string(base_ahead);
  return "vorn-message:v1:" + m.dump();
}

// The bound fields stay readable in the returned job. Changing one of them afterwards makes the
// prompt impossible to open, so they must have their final values before this call.
protocol::Job ConsolePeer::SealJob(const protocol::Job& plain, std::span<const protocol::Image> sealed_images,
                                   int64_t policy_version) const {
  protocol::Job job = plain;
  job.instructions.clear();
  const std::string binding = ConsoleBinding(
      kPrompt, {job.runner_id, job.repo, job.cli, job.id, job.model, job.permission_mode, job.effort, Flag(job.chrome),
                job.account, job.continues_from, job.worktree_mode, job.worktree_base});
  job.prompt = Seal(Message(plain.prompt, plain.instructions, sealed_images, policy_version), binding);
  // Bound to the job id alone, so a change of model or repo does not affect the title. An empty
  // title stays empty and unsealed.
  if (!plain.title.empty()) job.title = Seal(plain.title, ConsoleBinding(kTitle, {job.id}));
  return job;
}

protocol::JobStart ConsolePeer::SealStart(const protocol::Job& plain, const std::vector<protocol::Image>& images,
                                          int64_t policy_version) const {
  protocol::JobStart start;
  // Sealing comes before SealJob because the prompt lists digests of the sealed bytes. The same
  // sealed images must then be sent with the start.
  for (const auto& image : images) start.images.push_back(SealImage(image));
  start.job = SealJob(plain, start.images, policy_version);
  start.next_seq = 1;
  return start;
}

// Expects a job that is already sealed: with a plain prompt the last binding part would be empty.
// Pictures come from the images argument, and those in plain are dropped.
protocol::JobCommandFrame ConsolePeer::SealCommand(const protocol::Job& sealed_job, const protocol::JobCommand& plain,
                                                   const std::vector<protocol::Image>& images) const {
  protocol::JobCommandFrame frame;
  frame.job = sealed_job;
  frame.command = plain;
  frame.command.instructions.clear();
  frame.command.images.clear();
  for (const auto& image : images) frame.command.images.push_back(SealImage(image));
  const protocol::JobCommand& c = frame.command;
  // Built from the fields as they will be sent, with numbers in decimal, so rewind_to 3 becomes
  // "3". The last part is the nonce of the job's prompt, which ties the command to that one
  // sealing.
  const std::string binding =
      ConsoleBinding(kCommand, {sealed_job.id, std::string(c.kind.text()), c.message_id, c.queue_request_id,
                                c.target_message_id, std::to_string(c.rewind_to), Flag(c.machine_checks),
                                std::to_string(c.issued_at), PolicyIDOf(sealed_job.prompt)});
  // Replaces the plain text copied above. The policy version is passed as 0 and so left out,
  // because the job's prompt carries it.
  frame.command.text =
      Seal(Message(plain.text, plain.instructions, frame.command.images, 0, plain.base_ahead), binding);
  frame.command_id = "cmd_" + plain.message_id;
  return frame;
}

std::string ConsolePeer::SealControl(std::string_view runner_id, std::string_view task_id,
                                     const chatcrypto::Control& control) const {
  return Seal(Must(base::ToJSON(control)), ConsoleBinding(kControl, {std::string(runner_id), std::string(task_id)}));
}

// Bound to both project and name, so a sealed value moved to another name does not open there.
std::string ConsolePeer::SealSecret(std::string_view project, std::string_view name, std::string_view value) const {
  return Seal(value, ConsoleBinding(kProjectSecret, {std::string(project), std::string(name)}));
}

// Shares its label with images but has "archive" as its part, so neither opens as the other. The
// sealed text is returned as it is, without the base64 step that images get.
std::string ConsolePeer::SealArchive(std::string_view zip) const {
  return Seal(zip, ConsoleBinding(kAttachment, {"archive"}));
}

base::Result<std::string> ConsolePeer::OpenEvent(const protocol::JobEvent& sealed) const {
  // With these arguments the parser reports bad JSON as a discarded value instead of throwing, so
  // the next line can return an ordinary error.
  auto envelope = nlohmann::json::parse(sealed.payload.bytes, nullptr, false);
  if (envelope.is_discarded() || !envelope.contains("encrypted")) return base::Failf("not an event envelope");
  return key_.Open(
      envelope["encrypted"].get<std::string>(),
      ConsoleBinding(kEvent, {sealed.job_id, std::to_string(sealed.seq), std::string(sealed.type.text())}));
}

base::Result<std::string> ConsolePeer::OpenTitle(std::string_view job_id, std::string_view sealed) const {
  return key_.Open(sealed, ConsoleBinding(kTitle, {std::string(job_id)}));
}

// Only the encrypted field is read. The report returned is built entirely from the opened JSON, so
// clear fields of the sealed report never reach the caller.
base::Result<protocol::RunnerSetup> ConsolePeer::OpenSetup(std::string_view runner_id,
                                                           const protocol::RunnerSetup& sealed) const {
  auto plain = key_.Open(sealed.encrypted, ConsoleBinding(kSetup, {std::string(runner_id)}));
  if (!plain) return base::Fail(plain.error());
  return base::FromJSON<protocol::RunnerSetup>(*plain);
}

base::Result<std::string> ConsolePeer::OpenDraft(std::string_view job_id, int64_t after_seq,
                                                 std::string_view sealed) const {
  return key_.Open(sealed, ConsoleBinding(kDraft, {std::string(job_id), std::to_string(after_seq)}));
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// ECDH between two P-256 keys, where own must hold the private part. The result is the 32-byte x
// coordinate of the shared point, and len tells OpenSSL the size of the buffer beforehand.
std::string Derive(EVP_PKEY* own, EVP_PKEY* peer) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  size_t len = 32;
  std::string out(32, '\0');
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    throw std::runtime_error("test peer: ECDH failed");
  }
  return out;
}

// Runs extract and expand with SHA-256 to get a 32-byte key. The init call must come first, since
// the settings belong to the derivation it starts.
std::string Hkdf(std::string_view ikm, std::string_view salt, std::string_view info) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::string out(32, '\0');
  size_t len = out.size();
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), u(ikm), static_cast<int>(ikm.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), u(salt), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), u(info), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    throw std::runtime_error("test peer: HKDF failed");
  }
  return out;
}

// Returns the ciphertext followed by the 16-byte tag. GCM does not pad, so 32 bytes of input give
// 48. The key must be 32 bytes and the nonce 12, the default length for GCM in OpenSSL.
std::string GcmSeal(std::string_view key, std::string_view nonce, std::string_view plain, std::string_view aad) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int n = 0;
  // The order is fixed: the additional data goes in first, with no output buffer, then the text,
  // and the tag can be read only after the final call. The first failing step skips the rest.
  bool ok = EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &len, u(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(c, o, &n, u(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c, o + n, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) == 1;
  // Freed before the check, so the throw below does not leak the context.
  EVP_CIPHER_CTX_free(c);
  if (!ok) throw std::runtime_error("test peer: AES-GCM failed");
  return out;
}

}  // namespace

namespace {

// Dashes only group the code for reading and are dropped, so "AB-CD" and "ABCD" give the same
// bytes.
std::string CodeBytes(std::string_view display_code) {
  std::string code_text;
  for (char c : display_code) {
    if (c != '-') code_text.push_back(c);
  }
  return Must(base::Base32Decode(code_text, /*padded=*/false));
}

}  // namespace

// Hashes the label, the decoded code and the public key in its base64 text form, then keeps the
// first 16 of the 32 bytes.
std::string CodeCheck(std::string_view display_code, std::string_view machine_public_key) {
  const std::string digest =
      Sha256("machine-pair-check-v1" + CodeBytes(display_code) + std::string(machine_public_key));
  return base::Base64Encode(digest.substr(0, 16));
}

BrowserAnswer AnswerPairing(std::string_view recovery, std::string_view runner_id, std::string_view machine_public_key,
                            std::string_view display_code) {
  const std::string code = CodeBytes(display_code);
  const std::string machine_point = Must(base::Base64Decode(machine_public_key));

  std::unique_ptr<EVP_PKEY, PkeyFree> own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  // An uncompressed P-256 point takes 65 bytes: one format byte and two coordinates of 32.
  unsigned char point[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(own.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len);
  const std::string browser_public_key = base::Base64Encode(std::string_view(reinterpret_cast<char*>(point), len));

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // Another name for P-256. It must be the same curve as the key generated above, or the key
  // agreement fails.
  char group[] = "prime256v1";
  // These entries point into group and machine_point without copying them, so both must live until
  // the key has been built.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(machine_point.data()),
                                        machine_point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* machine = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &machine, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    throw std::runtime_error("test peer: bad machine public key");
  }
  // Takes ownership only after the checks above, when machine is known to hold a key.
  std::unique_ptr<EVP_PKEY, PkeyFree> machine_key(machine);

  // Names the runner and both public keys in their base64 form. It serves as derivation info and
  // as additional data, so a replaced key on either side leads to a different AES key.
  const std::string binding =
      ConsoleBinding(kPairing, {std::string(runner_id), std::string(machine_public_key), browser_public_key});
  // The code's bytes are appended to the shared secret. A mistyped code therefore gives another
  // AES key, and the answer does not open.
  const std::string aes = Hkdf(Derive(own.get(), machine_key.get()) + code, kScheme, binding);
  unsigned char nonce[12];
  RAND_bytes(nonce, sizeof nonce);
  const std::string nonce_text(reinterpret_cast<char*>(nonce), sizeof nonce);
  // Seals the recovery key's raw bytes, not its base64 text.
  const std::string sealed = GcmSeal(aes, nonce_text, Must(base::Base64Decode(recovery)), binding);
  // The nonce goes in front because the receiver needs it to open the rest. For a 32-byte recovery
  // key that makes 12 + 32 + 16 = 60 bytes, or 80 base64 characters.
  return BrowserAnswer{browser_public_key, base::Base64Encode(nonce_text + sealed)};
}

}  // namespace vorn::testpeer
