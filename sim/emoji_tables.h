// The two tables of verification emoji the phone picks from after the key exchange.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace sim {

// Table 0 (305 entries, a duplicate kept) or table 1 (308 entries); UTF-8, no variation selectors.
const std::vector<std::string_view>& EmojiTable(int version);

}  // namespace sim
