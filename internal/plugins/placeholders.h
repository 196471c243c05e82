// Turning a pipeline's templates into final text: step commands and prompts,
// job branch names, pull-request titles and ticket references.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/plugin_records.h"

namespace vorn::plugins {

// The values of one expansion.
struct PlaceholderValues {
  std::string base;                        // {base}: the base branch
  std::string branch;                      // {branch}: the job branch
  std::string ticket;                      // {ticket}: empty when none was found
  std::string title;                       // {title}
  std::string slug;                        // {slug}
  std::string pr_url;                      // {pr_url}: empty before a pull request exists
  std::vector<std::string> changed_files;  // {changed_files}
  std::vector<std::string> failed_checks;  // {failed_checks}: on_ci_failure steps
};

// The shell command of a step: every value is shell-quoted, the lists as
// quoted items joined by blanks. Inserted values are never expanded again.
std::string ExpandCommand(std::string_view tmpl, const PlaceholderValues& values);
// The prompt of a step: values unquoted, changed files one per line, failed
// checks joined by ", ".
std::string ExpandPrompt(std::string_view tmpl, const PlaceholderValues& values);

// s in single quotes for a POSIX shell, each ' written as '\''.
std::string ShellQuote(std::string_view s);

// The job branch from a template of {ticket} and {slug}, with the suffix
// appended after a hyphen; empty when the template yields nothing usable.
std::string BranchName(std::string_view tmpl, std::string_view ticket, std::string_view slug,
                       std::string_view suffix);

// The final title from a template of {ticket} and {title}, cut at a word to
// at most max characters (max <= 0: not cut). Without a ticket, the {ticket}
// token and the separators around {title} are dropped.
std::string TitleOf(std::string_view tmpl, std::string_view ticket, std::string_view title,
                    int max);

// The first non-empty match of the owner's expression (RE2 syntax) in the
// texts, tried in order; empty for an empty or invalid expression or no match.
std::string TicketOf(std::string_view pattern, std::span<const std::string> texts);

// Whether the step's command uses {changed_files}.
bool UsesChangedFiles(const protocol::PipelineStep& step);

}  // namespace vorn::plugins
