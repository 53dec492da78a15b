#pragma once

#include <string>

namespace twk {

// Deletes the ".twk-" files that jobs left directly in the save folder
// (a job ends by removing its own; a program that ended mid-job cannot).
void sweep_temporary_files(const std::string& folder);

} // namespace twk
