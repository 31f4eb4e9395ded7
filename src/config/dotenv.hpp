#pragma once
// The optional .env file of the working directory.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace dotenv {

using Assignments = std::vector<std::pair<std::string, std::string>>;

// Parses the text of a .env file into its assignments: each name once, in the order of its first
// assignment, with the value of its latest one. All or nothing: a syntax error anywhere gives an
// error and no assignments.
Result<Assignments> parse(std::string_view text);

// Reads ./.env and sets each name it assigns that the environment does not already hold, even
// empty. A missing, unreadable or faulty file changes nothing. Never logs.
void apply();

}  // namespace dotenv
