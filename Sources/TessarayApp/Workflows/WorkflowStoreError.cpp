/*
 * Turns each refusal into a complete exception value: a factory picks the kind and step number,
 * and the private constructor has describe build the text straight away. Storing that text lets
 * what() stay noexcept, since it only hands out a pointer into the object's own string.
 */
#include "WorkflowStoreError.h"

namespace tessaray {

namespace {

std::string describe(WorkflowStoreError::Kind kind, std::size_t step) {
    using Kind = WorkflowStoreError::Kind;
    switch (kind) {
    case Kind::invalidStep: return "Workflow step " + std::to_string(step) + " is invalid or exceeds its safety limit.";
    case Kind::importBlocked: return "Workflows can only be loaded from Tessaray's workflow library.";
    case Kind::invalidFile: return "The workflow must be a regular JSON file, not a symbolic link.";
    // Fixed text for WorkflowStore::maxFileBytes, 2,097,152 bytes or 2 × 1024 × 1024; a changed
    // limit needs a changed sentence here.
    case Kind::fileTooLarge: return "The workflow file exceeds the 2 MB limit.";
    case Kind::tooManySteps: return "A workflow can contain at most 2,048 steps.";
    case Kind::invalidWorkflow: return "The workflow metadata is invalid or exceeds its safety limit.";
    }
    // Reached only by a value outside the enumeration.
    return {};
}

}  // namespace

WorkflowStoreError::WorkflowStoreError(Kind kind, std::size_t step)
    : kind_(kind), step_(step), description_(describe(kind, step)) {}

// Only this factory passes a real step; the others store 0, which keeps operator== comparing them
// by kind alone.
WorkflowStoreError WorkflowStoreError::invalidStep(std::size_t step) { return {Kind::invalidStep, step}; }
WorkflowStoreError WorkflowStoreError::importBlocked() { return {Kind::importBlocked, 0}; }
WorkflowStoreError WorkflowStoreError::invalidFile() { return {Kind::invalidFile, 0}; }
WorkflowStoreError WorkflowStoreError::fileTooLarge() { return {Kind::fileTooLarge, 0}; }
WorkflowStoreError WorkflowStoreError::tooManySteps() { return {Kind::tooManySteps, 0}; }
WorkflowStoreError WorkflowStoreError::invalidWorkflow() { return {Kind::invalidWorkflow, 0}; }

}  // namespace tessaray
