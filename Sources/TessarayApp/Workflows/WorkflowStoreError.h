#pragma once

#include <cstddef>
#include <exception>
#include <string>

namespace tessaray {

// A refusal of the workflow library: a file it will not read, or a workflow beyond its limits.
class WorkflowStoreError : public std::exception {
public:
    enum class Kind { invalidStep, importBlocked, invalidFile, fileTooLarge, tooManySteps, invalidWorkflow };

    // `step` counts from 1.
    static WorkflowStoreError invalidStep(std::size_t step);
    static WorkflowStoreError importBlocked();
    static WorkflowStoreError invalidFile();
    static WorkflowStoreError fileTooLarge();
    static WorkflowStoreError tooManySteps();
    static WorkflowStoreError invalidWorkflow();

    Kind kind() const { return kind_; }
    // For `invalidStep`; 0 otherwise.
    std::size_t step() const { return step_; }
    // The text shown to the user.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const WorkflowStoreError& a, const WorkflowStoreError& b) {
        return a.kind_ == b.kind_ && a.step_ == b.step_;
    }

private:
    WorkflowStoreError(Kind kind, std::size_t step);

    Kind kind_;
    std::size_t step_;
    std::string description_;
};

}  // namespace tessaray
