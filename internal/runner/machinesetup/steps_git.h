// The operations of the git, SSH key and SSH settings step kinds, as rows of
// the step table (OperationOf).
#pragma once

#include "internal/runner/machinesetup/steps.h"

namespace vorn::machinesetup {

// The parameter list must match StepOp exactly, unused parameters included, because the table
// holds plain function pointers. The same goes for the declarations below.
base::Result<std::string> RememberManagedKeyStep(Manager&, const base::Context&, Manager::Task&, const std::string&,
                                                 const Step&);
// The std::string argument is the previous text, and this operation uses it, so its place in the
// plan matters.
base::Result<std::string> RecordSSHTestStep(Manager&, const base::Context&, Manager::Task&, const std::string&,
                                            const Step&);
base::Result<std::string> DeleteManagedKeyStep(Manager&, const base::Context&, Manager::Task&, const std::string&,
                                               const Step&);
base::Result<std::string> ConfigureGitHTTPSStep(Manager&, const base::Context&, Manager::Task&, const std::string&,
                                                const Step&);
// Uses the step's Account and its OnlyIfMissing flag.
base::Result<std::string> SetGitIdentityStep(Manager&, const base::Context&, Manager::Task&, const std::string&,
                                             const Step&);
base::Result<std::string> VerifyGitHTTPSStep(Manager&, const base::Context&, Manager::Task&, const std::string&,
                                             const Step&);
// Succeeds even when the host keys cannot be stored; the reason then appears in the task's output.
base::Result<std::string> TrustGitHubHostKeysStep(Manager&, const base::Context&, Manager::Task&, const std::string&,
                                                  const Step&);
// Uses the step's Key; a failure is returned as the step's error.
base::Result<std::string> UseSSHKeyForGitHubStep(Manager&, const base::Context&, Manager::Task&, const std::string&,
                                                 const Step&);
base::Result<std::string> DropSSHRewritesStep(Manager&, const base::Context&, Manager::Task&, const std::string&,
                                              const Step&);
// Returns an empty success after the attempt, so a caller cannot learn from the result whether the
// key is gone.
base::Result<std::string> RemoveKeyFromGitHubStep(Manager&, const base::Context&, Manager::Task&, const std::string&,
                                                  const Step&);
base::Result<std::string> DropSSHConfigBlockStep(Manager&, const base::Context&, Manager::Task&, const std::string&,
                                                 const Step&);

}  // namespace vorn::machinesetup
