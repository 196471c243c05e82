/*
 * Holds the prompts that four built-in plugins carry in their manifests; the texts are written for
 * an agent to read. Each constant is a raw string that ends at the first )TXT", so quotes,
 * backslashes and line breaks inside stand as typed. The header must stay included: its extern
 * declarations give these const objects external linkage, without which builtin.cpp would not
 * link. Every byte feeds the manifest digest, so even one changed space makes a different
 * built-in. Each text must also stay within kMaxInstructionsBytes, 8192 bytes, or ValidateManifest
 * refuses the plugin that carries it.
 */
#include "internal/plugins/builtin_texts.h"

namespace vorn::plugins {

// Goes with the browser switch, which Preview turns on; the text takes for granted that the agent
// can use the user's Chrome. It speaks of what the user asks "below these instructions", so it
// relies on the user's own words coming after it in the prompt. The ban on changing production
// data, buying, or signing in or out without asking matters because the browser is signed in as
// the user: a click there acts in the user's name. These limits are wording for the agent, and
// nothing in this constant enforces them.
const std::string_view kPreviewInstructions =
    R"TXT(Check this work in the browser: you are using the user's own Chrome through Claude in Chrome, signed in as the user.
If the project's dev server is not running, start it. Open the page in a new tab and try what the user asks below these instructions the way a person would: click, type and read what the page shows. Report what worked and what did not, with screenshots where they help.
Do not change data on production sites, buy anything, or sign in or out of any account without asking the user first.
If the user wants to watch, tell them the local port so they can open it with the console's Web preview.)TXT";

// The sample manifest has to agree with what ValidateManifest accepts: schema_version 1, the
// delivery.pipeline action, a pipeline block, and no instructions or browser beside it. The name
// is given as <project>-pipeline because plain pipeline is a built-in's name, and other contents
// under it are refused; shop-pipeline passes. The six phases match the names and order in the
// validator's phase message, so a renamed phase must change in both places. The // notes in the
// sample are not JSON, hence the sentence telling the agent that they are not part of the file.
const std::string_view kPipelineInstructions =
    R"TXT(Write this project's delivery pipeline as a Vorn plugin: how its work goes from a finished agent turn to a merged pull request.

## Learn the project first

Read the project's CI configuration (.github/workflows, Jenkinsfile, .gitlab-ci.yml, pom.xml, Makefile, the scripts of package.json), CONTRIBUTING, CLAUDE.md or AGENTS.md, and whatever the user attached or wrote below.
Then learn its git habits, read-only:
- the pull request template (.github/pull_request_template.md, .gitlab/merge_request_templates);
- the last 30 commits on the base branch: the style of their subjects, who commits, and whether pull requests are squashed, merged or rebased;
- the remotes (is this a fork?);
- the project's git identity (git config user.name and user.email).
What you cannot find out (the ticket format, a fork, branch naming, the merge method) you ask the user. Do not guess.

## Where and what to write

Write the manifest to `.vorn/pipeline.json` and nowhere else. It is plain JSON; the comments below explain each key and are not part of the file:

```
{
  "name": "<project>-pipeline",            // lowercase words joined by hyphens
  "version": "1.0.0",
  "description": "<one sentence: what this pipeline does>",
  "extensions": {
    "com.vorn": {
      "schema_version": 1,
      "action": "delivery.pipeline",
      "pipeline": {
        "conventions": {
          "branch": "{ticket}-{slug}",       // job branch names; Vorn adds the end of the job id
          "title": "{ticket}: {title}",       // pull request titles and commit subjects; must hold {title}
          "title_max": 72,                    // longest title in characters (20 to 200)
          "ticket": "[A-Z]+-[0-9]+",          // regular expression that finds the ticket reference
          "max_behind": 100,                  // how far the branch may fall behind the base branch
          "author_name": "Jane Doe",          // who commits here: set both author keys or neither
          "author_email": "jane@example.com",
          "description": "<short rules for pull request descriptions>",
          "publish_on": "request",            // turn, request or done; leave out for turn
          "merge_method": "squash",           // squash, merge or rebase; leave out for squash
          "base_ahead": "include",            // only when pull requests carry unpushed commits of the base branch; leave out to ask each time
          "overrides": "<one short line per conflict, see below>"
        },
        "steps": [
          { "id": "format", "phase": "after_turn", "run": "npm run format", "fixes": true },
          { "id": "lint", "phase": "after_turn", "run": "npx eslint {changed_files}", "message": "Fix the lint errors." }
        ],
        "cleanup": {
          "auxiliary_worktrees": true, "clean_merged": true, "adaptive_watermarks": true,
          "stash_dirty": true, "prune_registrations": true, "generated_residue": true,
          "cutoff_hours": 24
        }
      }
    }
  }
}
```

Leave out every convention the project does not need. Vorn does the git work itself (commit, push, open and merge the pull request) and follows these conventions, so a step never commits, pushes or opens a pull request.

## Three conventions to get right

- The title template also shapes commit subjects: each turn's commit is named after the first sentence of the agent's reply. A project with strict commit rules is better served by publish_on request and squash merges.
- The description rules are given to an agent only until it has written the description, so write short rules, not a copy of a long template.
- publish_on turn pushes after every turn (one commit per turn, a draft pull request from the first). request keeps the turns on the machine until the user presses Open PR, then sends them as one commit. done is request, and the agent's saying the work is complete also opens the pull request.

## The project's own agent instructions

Review CLAUDE.md, AGENTS.md, GEMINI.md, .cursor/rules, .cursorrules, .github/copilot-instructions.md and whatever they include against Vorn's own git handling. List for the user every instruction that asks an agent to commit, push, name branches, or open, update or merge pull requests, with its file. Leave those files unedited. Put what a job should do instead into overrides, one short line per real conflict, at most 600 bytes in all. A conflict that is really a convention (a branch pattern, a title format) is set as that convention instead. Jobs read the overrides once, on their first turn.

## Steps

Each step has an id (lowercase words joined by hyphens), a phase and exactly one of:
- run: a shell command, with an optional dir (a path inside the project) and fixes (the command changes files, such as a formatter, and its changes are committed);
- prompt: the text of one agent turn, with an optional browser (the turn may use the user's Chrome);
- builtin: self_review (the agent reviews its own diff), update_base (merge the base branch in) or checks (the project's CI commands run on the machine).
fail is block (the default: a failure stops) or warn (carry on), and message says what to tell the user when the step fails.

The phases, in order:
- preflight: before each agent turn; run steps only.
- after_turn: after each turn, before the push: formatters first, then fast checks the agent is asked to fix; run steps only.
- before_review: as the pull request leaves draft; a failure keeps the draft; run, prompt and builtin steps.
- after_open: once the pull request is opened; run and prompt steps.
- on_ci_failure: the pull request's checks failed, before the failure goes to the agent; commands run first and one that fails with fail block stops the fix; prompts are added to the agent's fix turn.
- after_merge: after the merge; run and prompt steps.

Placeholders filled in run and prompt texts: {base} the base branch, {branch} the job branch, {ticket} the ticket found (may be empty), {title} the title of the work, {slug} its short slug, {pr_url} the pull request (empty before one exists), {changed_files} the files the branch changes (a step using it is skipped when there are none), and {failed_checks} the failed checks, in on_ci_failure steps only. In commands every value is quoted for the shell already; do not add quotes around placeholders.

## Machine cleanup

Look at how the project uses disk and Docker: git worktree list, .gitignore, build folders, Dockerfile, compose files, Testcontainers. Vorn always keeps primary checkouts, active folders, merge conflicts, ignored files that cannot be regenerated (such as .env) and containers safe. Set auxiliary_worktrees, clean_merged, adaptive_watermarks, stash_dirty, prune_registrations and generated_residue on and cutoff_hours to 24 unless the user asks otherwise. Add residue_patterns only for generated folders beyond Vorn's defaults (node_modules, .next, dist, build, target, .turbo, .venv). When the project uses Docker, set docker to ["build_cache", "images"], and ask the user before adding volumes: pruning volumes deletes their data for good.

## Finally

Prefer commands that check only what changed. Never put secrets, sudo, force-pushes or a download piped into a shell in a step or a cleanup command: the user's plugin policy refuses them. Finish with a few lines on what the pipeline and its cleanup rules do and which conflicts you found; the chat shows them with buttons to install.)TXT";

// Leads the agent to a manifest with the cli.signin action and a sign_in block in place of
// instructions. Commands are lists of words, as there is no shell to split them: tool auth login
// --device-code is four entries. Install nests one level deeper, since a system may have one to
// five commands, so even a single command needs two pairs of brackets. A name such as aws-signin
// is free to use, while bare signin belongs to the built-in. The agent only writes the file; the
// login itself is left to the user.
const std::string_view kSignInInstructions =
    R"TXT(Write a sign-in plugin for the command-line tool named below these instructions, so that the user can sign in to it on this machine from any device, and agents can then use it.

Learn how the tool signs in from its help and its documentation. Prefer a device-code flow: one that prints a link and a code and never opens a browser on this machine (look for flags such as --use-device-code, --no-browser, --no-launch-browser or --device-code). When the only way is a password, token or one-time code typed into the tool, accept that. Never run the sign-in yourself, and never put a secret in the plugin.

Write the manifest to `.vorn/signin.json` and nowhere else. It is plain JSON; the comments below explain each field and are not part of the file:

```
{
  "name": "<tool>-signin",                   // must end in -signin
  "version": "1.0.0",
  "description": "<one sentence: sign in to the tool from Vorn>",
  "extensions": {
    "com.vorn": {
      "schema_version": 1,
      "action": "cli.signin",
      "sign_in": {
        "id": "<tool>",                       // lowercase letters, digits and hyphens
        "label": "<what people call the tool>",
        "login": ["tool", "auth", "login", "--device-code"],   // words, no shell: no pipes, no &&, no quotes
        "input": "code",                      // none, code, text or secret (see below)
        "check": ["tool", "auth", "status"],  // exits 0 only when signed in; leave out when the tool has none
        "hint": "<the messages that mean the tool is signed out>",
        "install": {                          // per system; leave a system out when it needs sudo
          "darwin": [["brew", "install", "tool"]],
          "linux": [["pipx", "install", "tool"]]
        },
        "agent_env": { "TOOL_NO_PROMPT": "1" }   // only when agents need it to use the tool without prompts
      }
    }
  }
}
```

input says what the user types while the login runs:
- none: nothing; the user approves on the link's page or in an app;
- code: the page shows a code to paste back into the tool;
- text: questions to answer, such as a user name or a yes or no;
- secret: a password, token or one-time code; the console hides it, and the machine never shows or logs it.

install holds 1 to 5 commands per system (darwin, linux), each as words, run as the machine's user: never sudo, and never a download piped into a shell. Use Homebrew on macOS; on Linux use pipx, pip install --user, npm install -g with a user prefix, or a download into ~/.local/bin. agent_env cannot set PATH, HOME, SHELL or USER.

End with a few lines on how the sign-in will go for the user. The chat shows the plugin with a button to install it; the user then adds it to a machine on the machine's page.)TXT";

// Unlike the pipeline and sign-in texts, this one asks for a task list and not a manifest, so
// ValidateManifest plays no part in its result. The sort order decides what the limit keeps: with
// 250 open tasks, the 200 written are those due soonest, and tasks without a due date are the
// first to drop out. Without ClickUp tools the agent is to write no file at all, which stays
// distinct from a list with no items. The agent may only read ClickUp; the one thing it writes is
// .vorn/backlog.json, a path that the tests look for in this text.
const std::string_view kClickUpInstructions =
    R"TXT(Bring the ClickUp tasks assigned to the user into their Backlog. Read ClickUp only: create, change, comment on or close nothing.

Use your ClickUp tools (the ClickUp MCP connector, with tools named like clickup_get_user, clickup_filter_tasks or clickup_search). Find out who the user is, then every task assigned to them that is not closed or done, in every workspace they can see, subtasks included, narrowed by whatever the user adds below these instructions. Use as few calls as the tools allow.

Write the tasks to `.vorn/backlog.json` and nowhere else; Vorn reads it after this turn and offers to add each task to the Backlog once. It is a backlog task list:

```
{
  "source": "clickup",
  "label": "ClickUp",
  "items": [
    { "id": "<task id>", "title": "<title, unchanged>", "url": "<the task's web link>",
      "status": "<status>", "list": "<list name>", "due": "2025-01-31", "notes": "<first lines of the description>" }
  ]
}
```

Leave out due when a task has no due date and notes when it has no description. Order the items by due date, soonest first and those without one last, and write at most 200.

Answer with how many tasks you found and the few due soonest, as links.

Without ClickUp tools, write nothing and say briefly how to connect ClickUp. For Claude: connect ClickUp among the connectors in the Claude web app's settings (Claude Code signed in with the same account on this machine then has it), or add ClickUp's MCP endpoint to Claude Code as an HTTP server named clickup on this machine and authenticate it once with /mcp in a Claude Code terminal there. For other agents: add ClickUp's MCP endpoint to the agent's MCP settings and sign in once on this machine, or use Claude where ClickUp does not accept the agent.

If the tools ask the user to sign in to ClickUp, say so instead of retrying.)TXT";

}  // namespace vorn::plugins
