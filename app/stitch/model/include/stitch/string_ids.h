// Every string id the stitch window reads: its texts, choices and tool tips,
// and the names of its images. tools/model-lint checks that each one has an
// English text in resources/strings/en.toml.
#pragma once

#include <array>

#include "orb_ids.h"

namespace stitch::sid {

inline constexpr auto kCatalogue = std::to_array<int>({
    // Title, panel captions, buttons and choices.
    9134, 3900, 9133, 9147, 9126, 9127, 9128, 9129, 9157, 9333, 9132, 9124, 9125, 9130, 9131, 9148, 9149,
    // Tool tips.
    8013, 8014, 8015, 8016, 8017, 8018, 8036, 8037, 8039, 8040, 8041, 3637, 3694, 3633, 3693, ids::control::kHelp, 3692,
    // Image names: toolbar, panel rows, placement guides.
    764, 767, 773, 784, 785, 786, 719, 721, 722, 723, 724, 725, 726, 727, 728, 729, 730, 731, 732, 735, 739, 740,
    741, 742, 802, 804, 805, 807, 809, 811, 813, 814, 819, 820, 830, 831, 832, 833, 834, 835, 836, 837, 838, 839,
    840, 841, 842, 843, 844,
});

}  // namespace stitch::sid
