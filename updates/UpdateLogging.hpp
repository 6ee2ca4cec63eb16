#pragma once
// Log details of any failure the self-update meets, under a key prefix.
#include "core/log/AppLogger.hpp"

#include <exception>
#include <string>

namespace moorwick {

LogDetails updateErrorDetails(const std::exception& error, const std::string& prefix = "error");
LogDetails updateErrorDetails(const std::exception_ptr& error, const std::string& prefix = "error");
// The description of any failure in the interface language.
std::string updateErrorDescription(const std::exception& error);

}  // namespace moorwick
