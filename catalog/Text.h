// Text rules of the catalogue and the settings files, on texts in the system's narrow encoding.
#pragma once

#include <string>

// Removes characters with codes 0 to 32 from both ends.
std::string Trim(const std::string& text);

// Upper-casing of the system locale.
std::string AnsiUpperCase(const std::string& text);
