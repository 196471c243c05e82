// Recovery-key pairing through the relay, and the pair command's work.
//
// The machine offers a fresh public key with a check of a one-time code
// (PUT /runner/key-pairing), shows the code to the owner and polls for the
// browser's answer (GET every 2 s); the owner types the code in the browser,
// which seals the recovery key for this machine and code. Whatever happens
// once the offer is accepted, it is withdrawn (DELETE), even after an
// interrupt. The relay carries only public keys, the code check and the
// sealed answer.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/chatcrypto/pairing_request.h"
#include "internal/runner/tokens/tokens.h"

namespace vorn::keypairing {

inline constexpr std::string_view kEndpoint = "/runner/key-pairing";
inline constexpr base::Duration kDefaultPollEvery = std::chrono::seconds(2);
inline constexpr base::Duration kRequestLimit = std::chrono::seconds(15);
inline constexpr base::Duration kWaitLimit = std::chrono::minutes(15);

// "the pairing request expired; run vorn encryption pair again"
const base::Error& ErrExpired();

// The key-pairing client of the relay: a plain value without state.
struct Client {
  std::string relay_url;  // the relay address of credentials.json
  std::shared_ptr<tokens::Source> tokens;
  base::Duration poll_every{0};  // 0 means kDefaultPollEvery
  // Paces the polls; must outlive the client.
  const base::Clock* clock = &base::SystemClock();

  // Offers req's public key and code check.
  base::Status Open(const base::Context& ctx, const chatcrypto::PairingRequest& req) const;
  // Polls until the browser answered, then opens the answer: the recovery
  // key text. A 404 means the offer expired; an ended context ends the wait
  // with its error.
  base::Result<std::string> Wait(const base::Context& ctx, const chatcrypto::PairingRequest& req) const;
  // Withdraws the offer; the outcome is ignored.
  void Close(const base::Context& ctx) const;
};

// The recovery key text of a key file downloaded from the console: at most
// 1,024 bytes, white space around it removed (its form is checked when it is
// saved).
base::Result<std::string> ReadRecoveryFile(const std::filesystem::path& path);

// Runs one exchange with the browser for runner_id: offers the key, prints
// the code on out, waits up to wait_limit and withdraws the offer on every
// way out (with a context that an interrupt does not end). The wait limit
// gives ErrExpired(); an interrupt during the pause between polls gives the
// context's error, and during a request "could not reach the relay".
base::Result<std::string> RecoveryFromBrowser(const base::Context& ctx, const Client& client,
                                              std::string_view runner_id, std::ostream& out,
                                              base::Duration wait_limit = kWaitLimit);

// What `vorn encryption pair` works with once the machine's credentials are
// loaded.
struct PairOptions {
  std::filesystem::path user_home;     // for the SSH access check
  std::filesystem::path pairing_path;  // chat-encryption.json in the runner's home
  std::string runner_id;               // from credentials.json
  std::string server_url;              // from credentials.json
  std::string key_file;                // --key-file; empty: pair with the browser
  Client client;                       // relay_url from credentials.json, tokens from the credentials
  base::Duration wait_limit = kWaitLimit;
};

// The pair command after its arguments and credentials: checks SSH access
// and that the machine is not paired yet, gets the recovery key from the
// file or the browser, saves the pairing and prints the key id. Nothing is
// written when any step fails.
base::Result<std::string> Pair(const base::Context& ctx, const PairOptions& options, std::ostream& out);

}  // namespace vorn::keypairing
