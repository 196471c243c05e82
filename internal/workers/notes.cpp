/*
 * Builds the text an agent receives around the owner's message. ProjectNote, DeliveryNote and
 * SummaryNote each turn plain state into one bracketed note, and FirstTurnPrompt joins ready-made
 * pieces from the Turn with the message. Nothing here runs git, reads the clock or keeps state
 * between calls: the current time and the branch facts are passed in. Pieces are joined without
 * separators, so each note ends in an empty line of its own.
 */
#include "internal/workers/notes.h"

#include <chrono>

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace vorn::workers {
namespace {

// The text ends in an empty line because FirstTurnPrompt appends the next piece directly. Its last
// rule speaks of sign-ins "listed below", so the sign-in note has to follow it. The QUESTION:,
// SIGN-IN: and ACTION: markers are what the Extract functions look for in the reply's last line;
// changing a marker here without changing them would leave the agent's request unread.
constexpr std::string_view kRules =
    "You are working unattended in a dedicated git worktree for this job.\n"
    "Rules:\n"
    "- First, write your plan to .vorn/PLAN.md and keep it updated as you work.\n"
    "- You may use git and gh as the task needs (commit, branch, rebase, push, open or update pull requests). "
    "Vorn keeps track of it: after each turn it commits what you left uncommitted on the branch you are on, "
    "pushes that branch and keeps one pull request for it (it finds a pull request you opened instead of "
    "opening another), and records what you did with git. Vorn never publishes the base branch or a detached "
    "HEAD: do your work on a branch of your own. To have Vorn take the next step for the user, end your final "
    "message with an ACTION: line (each turn's note says how).\n"
    "- On the first turn that changes files, write .vorn/PR.md once. Line 1 is a short title for the pull "
    "request that says what the whole change does, in your own words, in English, in the imperative mood, at "
    "most 70 characters, never the task text copied. Then an empty line and the description in English in two "
    "sections: \"## Task\" (the task restated in your own words, never the user's message copied, even in "
    "part) and \"## Changes\" (what changed and why, and what a reviewer should check). On later turns leave "
    "the file alone unless it no longer says what the whole change does.\n"
    "- Start your final reply with a short summary in plain words, two to four sentences, on what you did and "
    "how it turned out. Its first sentence says what this turn changed: the runner names the turn's commit "
    "after it. Put details in later paragraphs; the chat shows the summary first and the rest on request.\n"
    "- To show the user a picture, put `![short caption](<path>)` on its own line. Save a picture you make "
    "under .vorn/ (`![short caption](.vorn/<file>.png)`); show one already on the machine, in the home or "
    "temporary folders, from where it is (`![caption](~/Downloads/<file>.png)`). Never say the chat cannot "
    "show pictures.\n"
    "- Start a service meant to outlive the turn (a dev server, a watcher) detached, from the worktree, as "
    "`nohup <command> > .vorn/<name>.log 2>&1 &`, and say in your reply what runs and where to open it. Never "
    "run it in the foreground or as a background task of your own: the turn would not end while it runs. The "
    "user sees it as a program the session left running and can stop it.\n"
    "- If you are blocked and need a decision from the user, stop and make the last line of your final message "
    "start with \"QUESTION:\" followed by the question.\n"
    "- Never run a tool's sign-in command yourself: it waits for a browser and a code only the user has. When "
    "the tool is one of the sign-ins listed below, stop and make the last line of your final message "
    "\"SIGN-IN: <name>\"; the user signs in from the chat and you are told to continue. For any other tool, "
    "ask with QUESTION:.\n"
    "\n";

// Zero takes the plural as well: "0 commits".
std::string Plural(int64_t n) { return n == 1 ? "" : "s"; }

// Built from kActionSteps so that the steps named in both delivery notes follow the array and its
// order: "open_pr, ready, auto_merge, ...".
std::string StepList() {
  std::string out;
  for (std::string_view step : kActionSteps) {
    if (!out.empty()) out += ", ";
    out += step;
  }
  return out;
}

// "#12 (https://...)" when the number is known, else the address.
std::string PRReference(const DeliveryState& s) {
  if (s.pr_number.empty()) return s.pr_url;
  return fmt::format("#{} ({})", s.pr_number, s.pr_url);
}

std::string UTCMinute(base::Time t) {
  using namespace std::chrono;
  // Rounding down with floor, where a cast would round toward zero, puts times before 1970 on the
  // right day and keeps secs - day from going negative. For example, 1767312240 becomes 2026-01-02
  // 00:04; leftover seconds are dropped, not rounded.
  const sys_seconds secs{seconds(t.unix_sec)};
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  // The chrono year, month and day convert to numbers only through an explicit cast.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count());
}

// Returns the note with its bracket still open: DeliveryNote may add sentences and then closes it.
// FullDelivery does the same.
std::string ShortDelivery(const DeliveryState& s) {
  std::string out = "[Vorn tracks git here: after the turn it commits what you left on " + s.branch;
  // A merged pull request counts as none, since new work can no longer go onto it.
  if (s.pr_url.empty() || s.merged) {
    if (s.push) out += " and pushes it";
  } else {
    out += " and keeps " + PRReference(s) + " up to date";
  }
  out += ". You may use git and gh yourself; to have Vorn take a step for the user, end with `ACTION: <step>` (" +
         StepList() + ").";
  return out;
}

// The long form for a job's first turn. Both push wordings end in ", " so that whichever pull
// request clause follows, beginning with "and", completes the sentence.
std::string FullDelivery(const DeliveryState& s) {
  std::string out = "[Vorn tracks git for this chat: after each turn it commits what you left uncommitted on " +
                    s.branch + (s.push ? " and pushes it, " : ", which the user pushes from the chat (Open PR), ");
  // Merged is tested before draft, so a state with both flags set is announced as needing a new
  // pull request. The two branches after it can then take the request as still open.
  if (!s.pr_url.empty() && s.merged) {
    out += "and opens a new draft pull request for it (" + PRReference(s) +
           " is merged; new work goes on a new pull request).";
  } else if (!s.pr_url.empty() && s.draft) {
    out += "and keeps its draft pull request " + PRReference(s) + " up to date.";
  } else if (!s.pr_url.empty()) {
    out += "and keeps its pull request " + PRReference(s) + " up to date.";
  } else {
    out += "and opens a draft pull request for it.";
  }
  out +=
      " It follows your own git work: you may commit, create and switch branches, rebase, push with "
      "--force-with-lease (not --force), and open, update or merge pull requests with git and gh when the task "
      "needs it. Vorn publishes the branch you are on, never the base branch or a detached HEAD, finds a pull "
      "request you opened instead of opening another, and records commits, pushes and branch changes in the "
      "chat; the user can also mark the pull request ready and merge it with the buttons on its card. When a "
      "step is the user's to take, offer it: make the last line of your final message `ACTION: <step>`, one "
      "of " +
      StepList() +
      ", and the chat shows it as a button that runs it (open_pr commits and pushes this work and opens its "
      "pull request; auto_merge merges once the checks pass).";
  return out;
}

}  // namespace

std::string WithImages(std::string_view text, const std::vector<std::string>& images) {
  if (images.empty()) return std::string(text);
  // The note starts with an empty line to stand apart from the text. When the text is blank,
  // substr(2) cuts those two newlines off and the blank text is dropped, so the prompt opens with
  // the bracket.
  std::string note = "\n\n[The user attached images; open them with your file-reading tool to see them:";
  for (const auto& path : images) note += "\n- " + path;
  if (base::Blank(text)) return note.substr(2) + "]";
  return std::string(text) + note + "]";
}

// The two kinds of turn use different fields: a resumed turn ignores sign_ins and omits the
// standing rules, a fresh one ignores preamble. Whatever fills preamble, sign_ins and project must
// bring its own trailing space or empty line, as none is added here.
std::string FirstTurnPrompt(const Turn& turn) {
  const std::string message = WithImages(turn.prompt, turn.images);
  if (turn.resume) return turn.preamble + turn.project + message;
  return std::string(kRules) + turn.sign_ins + turn.project + "Task:\n" + message;
}

std::string AgeWording(base::Duration age) {
  using namespace std::chrono;
  // A negative age lands here too, so a commit dated ahead of this machine's clock reads "just
  // now".
  if (age < minutes(1)) return "just now";
  if (age < hours(1)) {
    // The cast cuts off the remainder, so 119 seconds is still "1 minute ago".
    const auto m = duration_cast<minutes>(age).count();
    return fmt::format("{} minute{} ago", m, Plural(m));
  }
  const auto h = duration_cast<hours>(age).count();
  // Hours run up to 47: 47 h 59 min gives "47 hours ago" and 48 h gives 48 / 24 = "2 days ago".
  // Days therefore start at two and need no singular.
  if (h < 48) return fmt::format("{} hour{} ago", h, Plural(h));
  return fmt::format("{} days ago", h / 24);
}

// Optional facts are left out together with their punctuation, so an unknown branch, subject or
// commit time leaves no gap. Later sentences bring their own leading space, which lets each be
// added or skipped independently.
std::string ProjectNote(const ProjectState& s, base::Time now) {
  std::string out = "[Vorn, project as of " + UTCMinute(now) + ": ";
  if (!s.current_branch.empty()) out += "this worktree is on " + s.current_branch + "; ";
  out += s.trunk + " is at " + s.trunk_commit;
  if (!s.trunk_subject.empty()) out += " \"" + s.trunk_subject + "\"";
  if (!s.trunk_time.IsZero()) out += " (" + AgeWording(now.Sub(s.trunk_time)) + ")";
  out += ". ";
  // The sentence names the trunk, but the command merges trunk_ref. With trunk "main" and ref
  // "origin/main" the agent merges the remote's state, which a local main may not have yet.
  if (s.behind > 0) {
    out += fmt::format(
        "This branch is {} commit{} behind {}, so it lacks newer work there. If the task touches that work or "
        "depends on current code, first run `git merge --no-edit {}` in this worktree and resolve any "
        "conflicts.",
        s.behind, Plural(s.behind), s.trunk, s.trunk_ref);
  } else {
    out += "This branch has everything on " + s.trunk + ".";
  }
  if (s.ahead > 0) out += fmt::format(" It has {} commit{} of its own not on {} yet.", s.ahead, Plural(s.ahead), s.trunk);
  // Without a fresh fetch, the counts above may be out of date, so the note says so.
  if (!s.fetched) out += " (Could not fetch just now: this is what the machine last knew.)";
  out += "]\n\n";
  return out;
}

// Picks the short or full body, then appends up to three independent sentences, each with a
// leading space, before closing the bracket.
std::string DeliveryNote(const DeliveryState& s) {
  if (s.branch.empty()) return "";
  std::string out = s.later_turn ? ShortDelivery(s) : FullDelivery(s);
  // Once a pull request is open the work is already published, so the reminder is dropped; after a
  // merge it returns for the next round of work.
  if (s.publish_on_done && (s.pr_url.empty() || s.merged)) {
    out +=
        " This project publishes when the work is complete: end that turn's reply with `ACTION: open_pr` and "
        "Vorn pushes the branch and opens the pull request; until then nothing leaves this machine.";
  }
  if (s.held) {
    out +=
        " Vorn has not pushed this branch yet: the local base branch has commits that origin lacks, and the "
        "pull request would carry them. The user decides that in the chat, where Open PR offers both ways (open "
        "the pull request with those commits, or push the base branch first): leave that choice to the user "
        "and, when asked to publish or deliver, say so and end with `ACTION: open_pr`.";
  }
  // branch is not empty at this point, so an empty current always differs from it and is worded as
  // "a detached commit". Any other name is quoted as it stands, with the command that leads back
  // to the job branch.
  if (s.current != s.branch) {
    out += " This worktree is on " + (s.current.empty() ? std::string("a detached commit") : s.current) +
           " now, which Vorn never publishes: before you finish this turn, run `git switch " + s.branch +
           "` or switch to a new branch of your own (bring your changes along).";
  }
  out += "]\n\n";
  return out;
}

std::string SummaryNote(std::string_view rules, bool pr_file_missing) {
  // Trimming comes before the emptiness test so that rules made of blanks count as none, and so
  // that the closing bracket follows the last word directly.
  rules = base::TrimSpace(rules);
  if (rules.empty() && !pr_file_missing) return "";
  std::string out = "[";
  if (pr_file_missing) {
    out +=
        "There is no .vorn/PR.md yet: if this turn changes files, write it (the pull request's title on line 1, "
        "an empty line, then its description).";
  }
  if (!rules.empty()) {
    // The space is needed only between the two sentences; with rules alone the note must start
    // right after the bracket.
    if (pr_file_missing) out += " ";
    out +=
        "This project's own rules for the description in .vorn/PR.md, in place of the \"Task\" and \"Changes\" "
        "sections where they differ:\n";
    out += rules;
  }
  out += "]\n\n";
  return out;
}

}  // namespace vorn::workers
