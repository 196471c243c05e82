/*
 * Serialises identifying fields into the JSON arrays that act as binding texts. The per-kind
 * functions put a kind label and their fields in a fixed order and hand them to Binding, which
 * adds the scheme label and escapes each string through AppendPart. Parts travel as views and are
 * copied into the result, so they need to live only until Binding returns. Adding, dropping or
 * reordering a field changes the bytes, and items sealed under the old text no longer open.
 */
#include "internal/chatcrypto/binding.h"

#include <fmt/format.h>

#include <vector>

#include "internal/base/json.h"
#include "internal/chatcrypto/key.h"

namespace vorn::chatcrypto {
namespace {

void AppendPart(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t n = base::json_detail::UTF8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view seq = s.substr(i, n);
    if (seq == "\xe2\x80\xa8") {
      out += "\\u2028";
    } else if (seq == "\xe2\x80\xa9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out.push_back('"');
}

}  // namespace

// For the parts title and j1 the result is ["vorn-chat-v1","title","j1"]. Quoting keeps the
// boundaries visible, so the two parts a and b give another text than the single part a,b.
std::string Binding(std::span<const std::string_view> parts) {
  std::string out = "[";
  AppendPart(out, kSchemeLabel);
  for (std::string_view p : parts) {
    out.push_back(',');
    AppendPart(out, p);
  }
  out.push_back(']');
  return out;
}

std::string Binding(std::initializer_list<std::string_view> parts) {
  // The explicit span type selects the other overload; passing the list itself on would call this
  // one again.
  return Binding(std::span<const std::string_view>(parts.begin(), parts.size()));
}

std::string IntPart(int64_t v) { return fmt::format("{}", v); }

std::string PromptBinding(const protocol::Job& job) {
  return Binding({kPromptLabel, job.runner_id, job.repo, job.cli, job.id, job.model, job.permission_mode, job.effort,
                  FlagPart(job.chrome), job.account, job.continues_from, job.worktree_mode, job.worktree_base});
}

std::string CommandBinding(const protocol::Job& job, const protocol::JobCommand& command) {
  // Numbers enter as decimal text, and these locals own that text while Binding reads it through
  // views.
  const std::string rewind_to = IntPart(command.rewind_to);
  const std::string issued_at = IntPart(command.issued_at);
  // The policy is the nonce of the job's sealed prompt, so sealing the prompt again under another
  // nonce changes the command's text as well.
  const std::string policy = PolicyID(job.prompt);
  return Binding({kCommandLabel, job.id, command.kind, command.message_id, command.queue_request_id,
                  command.target_message_id, rewind_to, FlagPart(command.machine_checks), issued_at, policy});
}

std::string TitleBinding(std::string_view job_id) { return Binding({kTitleLabel, job_id}); }

std::string EventBinding(std::string_view job_id, int64_t seq, std::string_view type) {
  return Binding({kEventLabel, job_id, IntPart(seq), type});
}

std::string DraftBinding(std::string_view job_id, int64_t after_seq) {
  return Binding({kDraftLabel, job_id, IntPart(after_seq)});
}

std::string SetupBinding(std::string_view runner_id) { return Binding({kSetupLabel, runner_id}); }

std::string ControlBinding(std::string_view runner_id, std::string_view task_id) {
  return Binding({kControlLabel, runner_id, task_id});
}

std::string ProjectSecretBinding(std::string_view project, std::string_view name) {
  return Binding({kProjectSecretLabel, project, name});
}

std::string ImageBinding() { return Binding({kAttachmentLabel, kImageKind}); }

std::string ArchiveBinding() { return Binding({kAttachmentLabel, kArchiveKind}); }

std::string PairingBinding(std::string_view runner_id, std::string_view machine_public_key,
                           std::string_view browser_public_key) {
  return Binding({kPairingLabel, runner_id, machine_public_key, browser_public_key});
}

std::string PolicyID(std::string_view prompt) {
  auto parts = ParseSealedText(prompt);
  return parts ? parts->nonce_text : std::string();
}

}  // namespace vorn::chatcrypto
