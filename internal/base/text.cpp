#include "internal/base/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "internal/base/utf8.h"

namespace base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

// Printable runes as inclusive ranges, generated from Go's unicode.IsPrint
// (Unicode 13.0) so that quoted text matches what Go programs print.
constexpr RuneRange kPrintable[] = {
    {0x00020, 0x0007E}, {0x000A1, 0x000AC}, {0x000AE, 0x00377}, {0x0037A, 0x0037F},
    {0x00384, 0x0038A}, {0x0038C, 0x0038C}, {0x0038E, 0x003A1}, {0x003A3, 0x0052F},
    {0x00531, 0x00556}, {0x00559, 0x0058A}, {0x0058D, 0x0058F}, {0x00591, 0x005C7},
    {0x005D0, 0x005EA}, {0x005EF, 0x005F4}, {0x00606, 0x0061B}, {0x0061E, 0x006DC},
    {0x006DE, 0x0070D}, {0x00710, 0x0074A}, {0x0074D, 0x007B1}, {0x007C0, 0x007FA},
    {0x007FD, 0x0082D}, {0x00830, 0x0083E}, {0x00840, 0x0085B}, {0x0085E, 0x0085E},
    {0x00860, 0x0086A}, {0x008A0, 0x008B4}, {0x008B6, 0x008C7}, {0x008D3, 0x008E1},
    {0x008E3, 0x00983}, {0x00985, 0x0098C}, {0x0098F, 0x00990}, {0x00993, 0x009A8},
    {0x009AA, 0x009B0}, {0x009B2, 0x009B2}, {0x009B6, 0x009B9}, {0x009BC, 0x009C4},
    {0x009C7, 0x009C8}, {0x009CB, 0x009CE}, {0x009D7, 0x009D7}, {0x009DC, 0x009DD},
    {0x009DF, 0x009E3}, {0x009E6, 0x009FE}, {0x00A01, 0x00A03}, {0x00A05, 0x00A0A},
    {0x00A0F, 0x00A10}, {0x00A13, 0x00A28}, {0x00A2A, 0x00A30}, {0x00A32, 0x00A33},
    {0x00A35, 0x00A36}, {0x00A38, 0x00A39}, {0x00A3C, 0x00A3C}, {0x00A3E, 0x00A42},
    {0x00A47, 0x00A48}, {0x00A4B, 0x00A4D}, {0x00A51, 0x00A51}, {0x00A59, 0x00A5C},
    {0x00A5E, 0x00A5E}, {0x00A66, 0x00A76}, {0x00A81, 0x00A83}, {0x00A85, 0x00A8D},
    {0x00A8F, 0x00A91}, {0x00A93, 0x00AA8}, {0x00AAA, 0x00AB0}, {0x00AB2, 0x00AB3},
    {0x00AB5, 0x00AB9}, {0x00ABC, 0x00AC5}, {0x00AC7, 0x00AC9}, {0x00ACB, 0x00ACD},
    {0x00AD0, 0x00AD0}, {0x00AE0, 0x00AE3}, {0x00AE6, 0x00AF1}, {0x00AF9, 0x00AFF},
    {0x00B01, 0x00B03}, {0x00B05, 0x00B0C}, {0x00B0F, 0x00B10}, {0x00B13, 0x00B28},
    {0x00B2A, 0x00B30}, {0x00B32, 0x00B33}, {0x00B35, 0x00B39}, {0x00B3C, 0x00B44},
    {0x00B47, 0x00B48}, {0x00B4B, 0x00B4D}, {0x00B55, 0x00B57}, {0x00B5C, 0x00B5D},
    {0x00B5F, 0x00B63}, {0x00B66, 0x00B77}, {0x00B82, 0x00B83}, {0x00B85, 0x00B8A},
    {0x00B8E, 0x00B90}, {0x00B92, 0x00B95}, {0x00B99, 0x00B9A}, {0x00B9C, 0x00B9C},
    {0x00B9E, 0x00B9F}, {0x00BA3, 0x00BA4}, {0x00BA8, 0x00BAA}, {0x00BAE, 0x00BB9},
    {0x00BBE, 0x00BC2}, {0x00BC6, 0x00BC8}, {0x00BCA, 0x00BCD}, {0x00BD0, 0x00BD0},
    {0x00BD7, 0x00BD7}, {0x00BE6, 0x00BFA}, {0x00C00, 0x00C0C}, {0x00C0E, 0x00C10},
    {0x00C12, 0x00C28}, {0x00C2A, 0x00C39}, {0x00C3D, 0x00C44}, {0x00C46, 0x00C48},
    {0x00C4A, 0x00C4D}, {0x00C55, 0x00C56}, {0x00C58, 0x00C5A}, {0x00C60, 0x00C63},
    {0x00C66, 0x00C6F}, {0x00C77, 0x00C8C}, {0x00C8E, 0x00C90}, {0x00C92, 0x00CA8},
    {0x00CAA, 0x00CB3}, {0x00CB5, 0x00CB9}, {0x00CBC, 0x00CC4}, {0x00CC6, 0x00CC8},
    {0x00CCA, 0x00CCD}, {0x00CD5, 0x00CD6}, {0x00CDE, 0x00CDE}, {0x00CE0, 0x00CE3},
    {0x00CE6, 0x00CEF}, {0x00CF1, 0x00CF2}, {0x00D00, 0x00D0C}, {0x00D0E, 0x00D10},
    {0x00D12, 0x00D44}, {0x00D46, 0x00D48}, {0x00D4A, 0x00D4F}, {0x00D54, 0x00D63},
    {0x00D66, 0x00D7F}, {0x00D81, 0x00D83}, {0x00D85, 0x00D96}, {0x00D9A, 0x00DB1},
    {0x00DB3, 0x00DBB}, {0x00DBD, 0x00DBD}, {0x00DC0, 0x00DC6}, {0x00DCA, 0x00DCA},
    {0x00DCF, 0x00DD4}, {0x00DD6, 0x00DD6}, {0x00DD8, 0x00DDF}, {0x00DE6, 0x00DEF},
    {0x00DF2, 0x00DF4}, {0x00E01, 0x00E3A}, {0x00E3F, 0x00E5B}, {0x00E81, 0x00E82},
    {0x00E84, 0x00E84}, {0x00E86, 0x00E8A}, {0x00E8C, 0x00EA3}, {0x00EA5, 0x00EA5},
    {0x00EA7, 0x00EBD}, {0x00EC0, 0x00EC4}, {0x00EC6, 0x00EC6}, {0x00EC8, 0x00ECD},
    {0x00ED0, 0x00ED9}, {0x00EDC, 0x00EDF}, {0x00F00, 0x00F47}, {0x00F49, 0x00F6C},
    {0x00F71, 0x00F97}, {0x00F99, 0x00FBC}, {0x00FBE, 0x00FCC}, {0x00FCE, 0x00FDA},
    {0x01000, 0x010C5}, {0x010C7, 0x010C7}, {0x010CD, 0x010CD}, {0x010D0, 0x01248},
    {0x0124A, 0x0124D}, {0x01250, 0x01256}, {0x01258, 0x01258}, {0x0125A, 0x0125D},
    {0x01260, 0x01288}, {0x0128A, 0x0128D}, {0x01290, 0x012B0}, {0x012B2, 0x012B5},
    {0x012B8, 0x012BE}, {0x012C0, 0x012C0}, {0x012C2, 0x012C5}, {0x012C8, 0x012D6},
    {0x012D8, 0x01310}, {0x01312, 0x01315}, {0x01318, 0x0135A}, {0x0135D, 0x0137C},
    {0x01380, 0x01399}, {0x013A0, 0x013F5}, {0x013F8, 0x013FD}, {0x01400, 0x0167F},
    {0x01681, 0x0169C}, {0x016A0, 0x016F8}, {0x01700, 0x0170C}, {0x0170E, 0x01714},
    {0x01720, 0x01736}, {0x01740, 0x01753}, {0x01760, 0x0176C}, {0x0176E, 0x01770},
    {0x01772, 0x01773}, {0x01780, 0x017DD}, {0x017E0, 0x017E9}, {0x017F0, 0x017F9},
    {0x01800, 0x0180D}, {0x01810, 0x01819}, {0x01820, 0x01878}, {0x01880, 0x018AA},
    {0x018B0, 0x018F5}, {0x01900, 0x0191E}, {0x01920, 0x0192B}, {0x01930, 0x0193B},
    {0x01940, 0x01940}, {0x01944, 0x0196D}, {0x01970, 0x01974}, {0x01980, 0x019AB},
    {0x019B0, 0x019C9}, {0x019D0, 0x019DA}, {0x019DE, 0x01A1B}, {0x01A1E, 0x01A5E},
    {0x01A60, 0x01A7C}, {0x01A7F, 0x01A89}, {0x01A90, 0x01A99}, {0x01AA0, 0x01AAD},
    {0x01AB0, 0x01AC0}, {0x01B00, 0x01B4B}, {0x01B50, 0x01B7C}, {0x01B80, 0x01BF3},
    {0x01BFC, 0x01C37}, {0x01C3B, 0x01C49}, {0x01C4D, 0x01C88}, {0x01C90, 0x01CBA},
    {0x01CBD, 0x01CC7}, {0x01CD0, 0x01CFA}, {0x01D00, 0x01DF9}, {0x01DFB, 0x01F15},
    {0x01F18, 0x01F1D}, {0x01F20, 0x01F45}, {0x01F48, 0x01F4D}, {0x01F50, 0x01F57},
    {0x01F59, 0x01F59}, {0x01F5B, 0x01F5B}, {0x01F5D, 0x01F5D}, {0x01F5F, 0x01F7D},
    {0x01F80, 0x01FB4}, {0x01FB6, 0x01FC4}, {0x01FC6, 0x01FD3}, {0x01FD6, 0x01FDB},
    {0x01FDD, 0x01FEF}, {0x01FF2, 0x01FF4}, {0x01FF6, 0x01FFE}, {0x02010, 0x02027},
    {0x02030, 0x0205E}, {0x02070, 0x02071}, {0x02074, 0x0208E}, {0x02090, 0x0209C},
    {0x020A0, 0x020BF}, {0x020D0, 0x020F0}, {0x02100, 0x0218B}, {0x02190, 0x02426},
    {0x02440, 0x0244A}, {0x02460, 0x02B73}, {0x02B76, 0x02B95}, {0x02B97, 0x02C2E},
    {0x02C30, 0x02C5E}, {0x02C60, 0x02CF3}, {0x02CF9, 0x02D25}, {0x02D27, 0x02D27},
    {0x02D2D, 0x02D2D}, {0x02D30, 0x02D67}, {0x02D6F, 0x02D70}, {0x02D7F, 0x02D96},
    {0x02DA0, 0x02DA6}, {0x02DA8, 0x02DAE}, {0x02DB0, 0x02DB6}, {0x02DB8, 0x02DBE},
    {0x02DC0, 0x02DC6}, {0x02DC8, 0x02DCE}, {0x02DD0, 0x02DD6}, {0x02DD8, 0x02DDE},
    {0x02DE0, 0x02E52}, {0x02E80, 0x02E99}, {0x02E9B, 0x02EF3}, {0x02F00, 0x02FD5},
    {0x02FF0, 0x02FFB}, {0x03001, 0x0303F}, {0x03041, 0x03096}, {0x03099, 0x030FF},
    {0x03105, 0x0312F}, {0x03131, 0x0318E}, {0x03190, 0x031E3}, {0x031F0, 0x0321E},
    {0x03220, 0x09FFC}, {0x0A000, 0x0A48C}, {0x0A490, 0x0A4C6}, {0x0A4D0, 0x0A62B},
    {0x0A640, 0x0A6F7}, {0x0A700, 0x0A7BF}, {0x0A7C2, 0x0A7CA}, {0x0A7F5, 0x0A82C},
    {0x0A830, 0x0A839}, {0x0A840, 0x0A877}, {0x0A880, 0x0A8C5}, {0x0A8CE, 0x0A8D9},
    {0x0A8E0, 0x0A953}, {0x0A95F, 0x0A97C}, {0x0A980, 0x0A9CD}, {0x0A9CF, 0x0A9D9},
    {0x0A9DE, 0x0A9FE}, {0x0AA00, 0x0AA36}, {0x0AA40, 0x0AA4D}, {0x0AA50, 0x0AA59},
    {0x0AA5C, 0x0AAC2}, {0x0AADB, 0x0AAF6}, {0x0AB01, 0x0AB06}, {0x0AB09, 0x0AB0E},
    {0x0AB11, 0x0AB16}, {0x0AB20, 0x0AB26}, {0x0AB28, 0x0AB2E}, {0x0AB30, 0x0AB6B},
    {0x0AB70, 0x0ABED}, {0x0ABF0, 0x0ABF9}, {0x0AC00, 0x0D7A3}, {0x0D7B0, 0x0D7C6},
    {0x0D7CB, 0x0D7FB}, {0x0F900, 0x0FA6D}, {0x0FA70, 0x0FAD9}, {0x0FB00, 0x0FB06},
    {0x0FB13, 0x0FB17}, {0x0FB1D, 0x0FB36}, {0x0FB38, 0x0FB3C}, {0x0FB3E, 0x0FB3E},
    {0x0FB40, 0x0FB41}, {0x0FB43, 0x0FB44}, {0x0FB46, 0x0FBC1}, {0x0FBD3, 0x0FD3F},
    {0x0FD50, 0x0FD8F}, {0x0FD92, 0x0FDC7}, {0x0FDF0, 0x0FDFD}, {0x0FE00, 0x0FE19},
    {0x0FE20, 0x0FE52}, {0x0FE54, 0x0FE66}, {0x0FE68, 0x0FE6B}, {0x0FE70, 0x0FE74},
    {0x0FE76, 0x0FEFC}, {0x0FF01, 0x0FFBE}, {0x0FFC2, 0x0FFC7}, {0x0FFCA, 0x0FFCF},
    {0x0FFD2, 0x0FFD7}, {0x0FFDA, 0x0FFDC}, {0x0FFE0, 0x0FFE6}, {0x0FFE8, 0x0FFEE},
    {0x0FFFC, 0x0FFFD}, {0x10000, 0x1000B}, {0x1000D, 0x10026}, {0x10028, 0x1003A},
    {0x1003C, 0x1003D}, {0x1003F, 0x1004D}, {0x10050, 0x1005D}, {0x10080, 0x100FA},
    {0x10100, 0x10102}, {0x10107, 0x10133}, {0x10137, 0x1018E}, {0x10190, 0x1019C},
    {0x101A0, 0x101A0}, {0x101D0, 0x101FD}, {0x10280, 0x1029C}, {0x102A0, 0x102D0},
    {0x102E0, 0x102FB}, {0x10300, 0x10323}, {0x1032D, 0x1034A}, {0x10350, 0x1037A},
    {0x10380, 0x1039D}, {0x1039F, 0x103C3}, {0x103C8, 0x103D5}, {0x10400, 0x1049D},
    {0x104A0, 0x104A9}, {0x104B0, 0x104D3}, {0x104D8, 0x104FB}, {0x10500, 0x10527},
    {0x10530, 0x10563}, {0x1056F, 0x1056F}, {0x10600, 0x10736}, {0x10740, 0x10755},
    {0x10760, 0x10767}, {0x10800, 0x10805}, {0x10808, 0x10808}, {0x1080A, 0x10835},
    {0x10837, 0x10838}, {0x1083C, 0x1083C}, {0x1083F, 0x10855}, {0x10857, 0x1089E},
    {0x108A7, 0x108AF}, {0x108E0, 0x108F2}, {0x108F4, 0x108F5}, {0x108FB, 0x1091B},
    {0x1091F, 0x10939}, {0x1093F, 0x1093F}, {0x10980, 0x109B7}, {0x109BC, 0x109CF},
    {0x109D2, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A13}, {0x10A15, 0x10A17},
    {0x10A19, 0x10A35}, {0x10A38, 0x10A3A}, {0x10A3F, 0x10A48}, {0x10A50, 0x10A58},
    {0x10A60, 0x10A9F}, {0x10AC0, 0x10AE6}, {0x10AEB, 0x10AF6}, {0x10B00, 0x10B35},
    {0x10B39, 0x10B55}, {0x10B58, 0x10B72}, {0x10B78, 0x10B91}, {0x10B99, 0x10B9C},
    {0x10BA9, 0x10BAF}, {0x10C00, 0x10C48}, {0x10C80, 0x10CB2}, {0x10CC0, 0x10CF2},
    {0x10CFA, 0x10D27}, {0x10D30, 0x10D39}, {0x10E60, 0x10E7E}, {0x10E80, 0x10EA9},
    {0x10EAB, 0x10EAD}, {0x10EB0, 0x10EB1}, {0x10F00, 0x10F27}, {0x10F30, 0x10F59},
    {0x10FB0, 0x10FCB}, {0x10FE0, 0x10FF6}, {0x11000, 0x1104D}, {0x11052, 0x1106F},
    {0x1107F, 0x110BC}, {0x110BE, 0x110C1}, {0x110D0, 0x110E8}, {0x110F0, 0x110F9},
    {0x11100, 0x11134}, {0x11136, 0x11147}, {0x11150, 0x11176}, {0x11180, 0x111DF},
    {0x111E1, 0x111F4}, {0x11200, 0x11211}, {0x11213, 0x1123E}, {0x11280, 0x11286},
    {0x11288, 0x11288}, {0x1128A, 0x1128D}, {0x1128F, 0x1129D}, {0x1129F, 0x112A9},
    {0x112B0, 0x112EA}, {0x112F0, 0x112F9}, {0x11300, 0x11303}, {0x11305, 0x1130C},
    {0x1130F, 0x11310}, {0x11313, 0x11328}, {0x1132A, 0x11330}, {0x11332, 0x11333},
    {0x11335, 0x11339}, {0x1133B, 0x11344}, {0x11347, 0x11348}, {0x1134B, 0x1134D},
    {0x11350, 0x11350}, {0x11357, 0x11357}, {0x1135D, 0x11363}, {0x11366, 0x1136C},
    {0x11370, 0x11374}, {0x11400, 0x1145B}, {0x1145D, 0x11461}, {0x11480, 0x114C7},
    {0x114D0, 0x114D9}, {0x11580, 0x115B5}, {0x115B8, 0x115DD}, {0x11600, 0x11644},
    {0x11650, 0x11659}, {0x11660, 0x1166C}, {0x11680, 0x116B8}, {0x116C0, 0x116C9},
    {0x11700, 0x1171A}, {0x1171D, 0x1172B}, {0x11730, 0x1173F}, {0x11800, 0x1183B},
    {0x118A0, 0x118F2}, {0x118FF, 0x11906}, {0x11909, 0x11909}, {0x1190C, 0x11913},
    {0x11915, 0x11916}, {0x11918, 0x11935}, {0x11937, 0x11938}, {0x1193B, 0x11946},
    {0x11950, 0x11959}, {0x119A0, 0x119A7}, {0x119AA, 0x119D7}, {0x119DA, 0x119E4},
    {0x11A00, 0x11A47}, {0x11A50, 0x11AA2}, {0x11AC0, 0x11AF8}, {0x11C00, 0x11C08},
    {0x11C0A, 0x11C36}, {0x11C38, 0x11C45}, {0x11C50, 0x11C6C}, {0x11C70, 0x11C8F},
    {0x11C92, 0x11CA7}, {0x11CA9, 0x11CB6}, {0x11D00, 0x11D06}, {0x11D08, 0x11D09},
    {0x11D0B, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D47},
    {0x11D50, 0x11D59}, {0x11D60, 0x11D65}, {0x11D67, 0x11D68}, {0x11D6A, 0x11D8E},
    {0x11D90, 0x11D91}, {0x11D93, 0x11D98}, {0x11DA0, 0x11DA9}, {0x11EE0, 0x11EF8},
    {0x11FB0, 0x11FB0}, {0x11FC0, 0x11FF1}, {0x11FFF, 0x12399}, {0x12400, 0x1246E},
    {0x12470, 0x12474}, {0x12480, 0x12543}, {0x13000, 0x1342E}, {0x14400, 0x14646},
    {0x16800, 0x16A38}, {0x16A40, 0x16A5E}, {0x16A60, 0x16A69}, {0x16A6E, 0x16A6F},
    {0x16AD0, 0x16AED}, {0x16AF0, 0x16AF5}, {0x16B00, 0x16B45}, {0x16B50, 0x16B59},
    {0x16B5B, 0x16B61}, {0x16B63, 0x16B77}, {0x16B7D, 0x16B8F}, {0x16E40, 0x16E9A},
    {0x16F00, 0x16F4A}, {0x16F4F, 0x16F87}, {0x16F8F, 0x16F9F}, {0x16FE0, 0x16FE4},
    {0x16FF0, 0x16FF1}, {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08},
    {0x1B000, 0x1B11E}, {0x1B150, 0x1B152}, {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB},
    {0x1BC00, 0x1BC6A}, {0x1BC70, 0x1BC7C}, {0x1BC80, 0x1BC88}, {0x1BC90, 0x1BC99},
    {0x1BC9C, 0x1BC9F}, {0x1D000, 0x1D0F5}, {0x1D100, 0x1D126}, {0x1D129, 0x1D172},
    {0x1D17B, 0x1D1E8}, {0x1D200, 0x1D245}, {0x1D2E0, 0x1D2F3}, {0x1D300, 0x1D356},
    {0x1D360, 0x1D378}, {0x1D400, 0x1D454}, {0x1D456, 0x1D49C}, {0x1D49E, 0x1D49F},
    {0x1D4A2, 0x1D4A2}, {0x1D4A5, 0x1D4A6}, {0x1D4A9, 0x1D4AC}, {0x1D4AE, 0x1D4B9},
    {0x1D4BB, 0x1D4BB}, {0x1D4BD, 0x1D4C3}, {0x1D4C5, 0x1D505}, {0x1D507, 0x1D50A},
    {0x1D50D, 0x1D514}, {0x1D516, 0x1D51C}, {0x1D51E, 0x1D539}, {0x1D53B, 0x1D53E},
    {0x1D540, 0x1D544}, {0x1D546, 0x1D546}, {0x1D54A, 0x1D550}, {0x1D552, 0x1D6A5},
    {0x1D6A8, 0x1D7CB}, {0x1D7CE, 0x1DA8B}, {0x1DA9B, 0x1DA9F}, {0x1DAA1, 0x1DAAF},
    {0x1E000, 0x1E006}, {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024},
    {0x1E026, 0x1E02A}, {0x1E100, 0x1E12C}, {0x1E130, 0x1E13D}, {0x1E140, 0x1E149},
    {0x1E14E, 0x1E14F}, {0x1E2C0, 0x1E2F9}, {0x1E2FF, 0x1E2FF}, {0x1E800, 0x1E8C4},
    {0x1E8C7, 0x1E8D6}, {0x1E900, 0x1E94B}, {0x1E950, 0x1E959}, {0x1E95E, 0x1E95F},
    {0x1EC71, 0x1ECB4}, {0x1ED01, 0x1ED3D}, {0x1EE00, 0x1EE03}, {0x1EE05, 0x1EE1F},
    {0x1EE21, 0x1EE22}, {0x1EE24, 0x1EE24}, {0x1EE27, 0x1EE27}, {0x1EE29, 0x1EE32},
    {0x1EE34, 0x1EE37}, {0x1EE39, 0x1EE39}, {0x1EE3B, 0x1EE3B}, {0x1EE42, 0x1EE42},
    {0x1EE47, 0x1EE47}, {0x1EE49, 0x1EE49}, {0x1EE4B, 0x1EE4B}, {0x1EE4D, 0x1EE4F},
    {0x1EE51, 0x1EE52}, {0x1EE54, 0x1EE54}, {0x1EE57, 0x1EE57}, {0x1EE59, 0x1EE59},
    {0x1EE5B, 0x1EE5B}, {0x1EE5D, 0x1EE5D}, {0x1EE5F, 0x1EE5F}, {0x1EE61, 0x1EE62},
    {0x1EE64, 0x1EE64}, {0x1EE67, 0x1EE6A}, {0x1EE6C, 0x1EE72}, {0x1EE74, 0x1EE77},
    {0x1EE79, 0x1EE7C}, {0x1EE7E, 0x1EE7E}, {0x1EE80, 0x1EE89}, {0x1EE8B, 0x1EE9B},
    {0x1EEA1, 0x1EEA3}, {0x1EEA5, 0x1EEA9}, {0x1EEAB, 0x1EEBB}, {0x1EEF0, 0x1EEF1},
    {0x1F000, 0x1F02B}, {0x1F030, 0x1F093}, {0x1F0A0, 0x1F0AE}, {0x1F0B1, 0x1F0BF},
    {0x1F0C1, 0x1F0CF}, {0x1F0D1, 0x1F0F5}, {0x1F100, 0x1F1AD}, {0x1F1E6, 0x1F202},
    {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265},
    {0x1F300, 0x1F6D7}, {0x1F6E0, 0x1F6EC}, {0x1F6F0, 0x1F6FC}, {0x1F700, 0x1F773},
    {0x1F780, 0x1F7D8}, {0x1F7E0, 0x1F7EB}, {0x1F800, 0x1F80B}, {0x1F810, 0x1F847},
    {0x1F850, 0x1F859}, {0x1F860, 0x1F887}, {0x1F890, 0x1F8AD}, {0x1F8B0, 0x1F8B1},
    {0x1F900, 0x1F978}, {0x1F97A, 0x1F9CB}, {0x1F9CD, 0x1FA53}, {0x1FA60, 0x1FA6D},
    {0x1FA70, 0x1FA74}, {0x1FA78, 0x1FA7A}, {0x1FA80, 0x1FA86}, {0x1FA90, 0x1FAA8},
    {0x1FAB0, 0x1FAB6}, {0x1FAC0, 0x1FAC2}, {0x1FAD0, 0x1FAD6}, {0x1FB00, 0x1FB92},
    {0x1FB94, 0x1FBCA}, {0x1FBF0, 0x1FBF9}, {0x20000, 0x2A6DD}, {0x2A700, 0x2B734},
    {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D},
    {0x30000, 0x3134A}, {0xE0100, 0xE01EF},
};

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

void AppendEscapedRune(std::string& out, char32_t r) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    utf8::Append(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, static_cast<unsigned char>(r));
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
  }
}

// The time package quotes with its own, simpler rules: every byte of a
// non-ASCII rune and every control byte below space becomes \xNN.
std::string QuoteForDuration(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      AppendHexByte(out, c);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return Error::New(std::string(kCodeInvalidDuration),
                    "time: invalid duration " + QuoteForDuration(orig));
}

constexpr uint64_t kTwoTo63 = uint64_t{1} << 63;

// Consumes the leading [0-9]* of s; false when the value passes 1<<63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    if (x > kTwoTo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwoTo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the leading [0-9]* of a fraction; digits past the precision of 63
// bits are dropped rather than failing.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    if (overflow) continue;
    if (x > (kTwoTo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwoTo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitNanos(std::string_view unit, bool days) {
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},       {"us", 1000},      {"\u00b5s", 1000},         {"\u03bcs", 1000},
      {"ms", 1000000}, {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000},
  };
  for (const auto& [name, nanos] : kUnits) {
    if (name == unit) return nanos;
  }
  if (days && unit == "d") return 24 * 3600ull * 1000000000;
  return 0;
}

// Writes the fraction v/10^prec (".12345", trailing zeros and a bare point
// omitted) before position w of buf; returns the new start and v/10^prec.
size_t FormatFraction(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatUnsigned(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

Error NumError(std::string_view fn, std::string_view num, std::string_view code,
               std::string_view reason) {
  return Error::New(std::string(code), "strconv." + std::string(fn) + ": parsing " + Quote(num) +
                                           ": " + std::string(reason));
}

Error SyntaxError(std::string_view fn, std::string_view num) {
  return NumError(fn, num, kCodeSyntax, "invalid syntax");
}

Error RangeError(std::string_view fn, std::string_view num) {
  return NumError(fn, num, kCodeRange, "value out of range");
}

// Underscores may only separate digits, or follow a base prefix.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

struct UintParse {
  uint64_t value = 0;
  Error error;
};

// The shared body of ParseUint and ParseInt; on a range error the value is
// the largest one that fits, which ParseInt needs to tell the two signs apart.
// `num` is the text that error messages name (ParseInt's includes the sign).
UintParse ParseUintAs(std::string_view fn, std::string_view num, std::string_view s, int base,
                      int bits) {
  const std::string_view s0 = s;
  if (s.empty()) return {0, SyntaxError(fn, num)};
  const bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return {0, NumError(fn, num, kCodeBadArgument, "invalid base " + std::to_string(base))};
  }
  if (bits == 0) {
    bits = 64;
  } else if (bits < 0 || bits > 64) {
    return {0, NumError(fn, num, kCodeBadArgument, "invalid bit size " + std::to_string(bits))};
  }
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  const uint64_t max_value =
      bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return {0, SyntaxError(fn, num)};
    }
    if (d >= base) return {0, SyntaxError(fn, num)};
    if (n >= cutoff) return {max_value, RangeError(fn, num)};
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    if (n1 < n || n1 > max_value) return {max_value, RangeError(fn, num)};
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return {0, SyntaxError(fn, num)};
  return {n, Error()};
}

// Go's syscall error table for linux/arm64, the platform the program ships on.
constexpr std::array<std::string_view, 134> kErrnoTexts = [] {
  std::array<std::string_view, 134> t{};
  t[1] = "operation not permitted";
  t[2] = "no such file or directory";
  t[3] = "no such process";
  t[4] = "interrupted system call";
  t[5] = "input/output error";
  t[6] = "no such device or address";
  t[7] = "argument list too long";
  t[8] = "exec format error";
  t[9] = "bad file descriptor";
  t[10] = "no child processes";
  t[11] = "resource temporarily unavailable";
  t[12] = "cannot allocate memory";
  t[13] = "permission denied";
  t[14] = "bad address";
  t[15] = "block device required";
  t[16] = "device or resource busy";
  t[17] = "file exists";
  t[18] = "invalid cross-device link";
  t[19] = "no such device";
  t[20] = "not a directory";
  t[21] = "is a directory";
  t[22] = "invalid argument";
  t[23] = "too many open files in system";
  t[24] = "too many open files";
  t[25] = "inappropriate ioctl for device";
  t[26] = "text file busy";
  t[27] = "file too large";
  t[28] = "no space left on device";
  t[29] = "illegal seek";
  t[30] = "read-only file system";
  t[31] = "too many links";
  t[32] = "broken pipe";
  t[33] = "numerical argument out of domain";
  t[34] = "numerical result out of range";
  t[35] = "resource deadlock avoided";
  t[36] = "file name too long";
  t[37] = "no locks available";
  t[38] = "function not implemented";
  t[39] = "directory not empty";
  t[40] = "too many levels of symbolic links";
  t[42] = "no message of desired type";
  t[43] = "identifier removed";
  t[44] = "channel number out of range";
  t[45] = "level 2 not synchronized";
  t[46] = "level 3 halted";
  t[47] = "level 3 reset";
  t[48] = "link number out of range";
  t[49] = "protocol driver not attached";
  t[50] = "no CSI structure available";
  t[51] = "level 2 halted";
  t[52] = "invalid exchange";
  t[53] = "invalid request descriptor";
  t[54] = "exchange full";
  t[55] = "no anode";
  t[56] = "invalid request code";
  t[57] = "invalid slot";
  t[59] = "bad font file format";
  t[60] = "device not a stream";
  t[61] = "no data available";
  t[62] = "timer expired";
  t[63] = "out of streams resources";
  t[64] = "machine is not on the network";
  t[65] = "package not installed";
  t[66] = "object is remote";
  t[67] = "link has been severed";
  t[68] = "advertise error";
  t[69] = "srmount error";
  t[70] = "communication error on send";
  t[71] = "protocol error";
  t[72] = "multihop attempted";
  t[73] = "RFS specific error";
  t[74] = "bad message";
  t[75] = "value too large for defined data type";
  t[76] = "name not unique on network";
  t[77] = "file descriptor in bad state";
  t[78] = "remote address changed";
  t[79] = "can not access a needed shared library";
  t[80] = "accessing a corrupted shared library";
  t[81] = ".lib section in a.out corrupted";
  t[82] = "attempting to link in too many shared libraries";
  t[83] = "cannot exec a shared library directly";
  t[84] = "invalid or incomplete multibyte or wide character";
  t[85] = "interrupted system call should be restarted";
  t[86] = "streams pipe error";
  t[87] = "too many users";
  t[88] = "socket operation on non-socket";
  t[89] = "destination address required";
  t[90] = "message too long";
  t[91] = "protocol wrong type for socket";
  t[92] = "protocol not available";
  t[93] = "protocol not supported";
  t[94] = "socket type not supported";
  t[95] = "operation not supported";
  t[96] = "protocol family not supported";
  t[97] = "address family not supported by protocol";
  t[98] = "address already in use";
  t[99] = "cannot assign requested address";
  t[100] = "network is down";
  t[101] = "network is unreachable";
  t[102] = "network dropped connection on reset";
  t[103] = "software caused connection abort";
  t[104] = "connection reset by peer";
  t[105] = "no buffer space available";
  t[106] = "transport endpoint is already connected";
  t[107] = "transport endpoint is not connected";
  t[108] = "cannot send after transport endpoint shutdown";
  t[109] = "too many references: cannot splice";
  t[110] = "connection timed out";
  t[111] = "connection refused";
  t[112] = "host is down";
  t[113] = "no route to host";
  t[114] = "operation already in progress";
  t[115] = "operation now in progress";
  t[116] = "stale file handle";
  t[117] = "structure needs cleaning";
  t[118] = "not a XENIX named type file";
  t[119] = "no XENIX semaphores available";
  t[120] = "is a named type file";
  t[121] = "remote I/O error";
  t[122] = "disk quota exceeded";
  t[123] = "no medium found";
  t[124] = "wrong medium type";
  t[125] = "operation canceled";
  t[126] = "required key not available";
  t[127] = "key has expired";
  t[128] = "key has been revoked";
  t[129] = "key was rejected by service";
  t[130] = "owner died";
  t[131] = "state not recoverable";
  t[132] = "operation not possible due to RF-kill";
  t[133] = "memory page has hardware error";
  return t;
}();

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::Decode(s, i);
    if (r.rune == utf8::kRuneError && r.size == 1) {
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
    } else {
      AppendEscapedRune(out, r.rune);
    }
    i += r.size;
  }
  out += '"';
  return out;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const RuneRange& range) { return v < range.lo; });
  if (it == std::begin(kPrintable)) return false;
  return r <= std::prev(it)->hi;
}

bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    switch (r) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0:
        return true;
      default:
        return false;
    }
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::Decode(s, i);
    bool space = IsSpace(r.rune) && !(r.rune == utf8::kRuneError && r.size == 1);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    utf8::Rune r = utf8::Decode(s, start);
    if ((r.rune == utf8::kRuneError && r.size == 1) || !IsSpace(r.rune)) break;
    start += r.size;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune: at most three continuation
    // bytes, and only if they really form one rune ending at `end`.
    size_t back = 1;
    while (back < 4 && back < end - start &&
           (static_cast<unsigned char>(s[end - back]) & 0xC0) == 0x80) {
      back++;
    }
    utf8::Rune r = utf8::Decode(s, end - back);
    if (r.size != back) {
      r = utf8::Decode(s, end - 1);
      back = 1;
    }
    if ((r.rune == utf8::kRuneError && r.size == 1) || !IsSpace(r.rune)) break;
    end -= back;
  }
  return s.substr(start, end - start);
}

namespace {

// Go's duration grammar; `days` adds the unit "d" of 24 hours.
Result<std::chrono::nanoseconds> ParseDurationUnits(std::string_view text, bool days) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return InvalidDuration(orig);
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return InvalidDuration(orig);
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return InvalidDuration(orig);
    bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t frac_before = s.size();
      LeadingFraction(s, f, scale);
      post = frac_before != s.size();
    }
    if (!pre && !post) return InvalidDuration(orig);
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) i++;
    if (i == 0) {
      return Error::New(std::string(kCodeInvalidDuration),
                        "time: missing unit in duration " + QuoteForDuration(orig));
    }
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(unit_text, days);
    if (unit == 0) {
      return Error::New(std::string(kCodeInvalidDuration),
                        "time: unknown unit " + QuoteForDuration(unit_text) + " in duration " +
                            QuoteForDuration(orig));
    }
    if (v > kTwoTo63 / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwoTo63) return InvalidDuration(orig);
    }
    d += v;
    if (d > kTwoTo63) return InvalidDuration(orig);
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kTwoTo63 - 1) return InvalidDuration(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  return ParseDurationUnits(text, false);
}

Result<std::chrono::nanoseconds> ParseCoreDuration(std::string_view text) {
  return ParseDurationUnits(text, true);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest is "-2562047h47m16.854775808s".
  char buf[32];
  size_t w = sizeof(buf);
  const bool neg = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  if (neg) u = 0 - u;
  if (u < 1000000000) {
    // Below one second the unit shrinks instead: "1.2ms", "15µs", "3ns".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatUnsigned(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    w = FormatUnsigned(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatUnsigned(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit because days vary in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatUnsigned(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Result<uint64_t> ParseUint(std::string_view text, int base, int bits) {
  UintParse p = ParseUintAs("ParseUint", text, text, base, bits);
  if (!p.error.ok()) return p.error;
  return p.value;
}

Result<int64_t> ParseInt(std::string_view text, int base, int bits) {
  constexpr std::string_view kFn = "ParseInt";
  if (text.empty()) return SyntaxError(kFn, text);
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  UintParse p = ParseUintAs(kFn, text, s, base, bits);
  if (!p.error.ok() && !p.error.Is(kCodeRange)) return p.error;
  if (bits == 0) bits = 64;
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && p.value >= cutoff) return RangeError(kFn, text);
  if (neg && p.value > cutoff) return RangeError(kFn, text);
  return neg ? static_cast<int64_t>(0 - p.value) : static_cast<int64_t>(p.value);
}

Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return false;
  }
  return SyntaxError("ParseBool", text);
}

std::string ErrnoText(int errnum) {
  if (errnum >= 0 && static_cast<size_t>(errnum) < kErrnoTexts.size() &&
      !kErrnoTexts[static_cast<size_t>(errnum)].empty()) {
    return std::string(kErrnoTexts[static_cast<size_t>(errnum)]);
  }
  return "errno " + std::to_string(errnum);
}

std::string_view ErrnoCode(int errnum) {
  switch (errnum) {
    case ENOENT:
      return kCodeNotFound;
    case EEXIST:
    case ENOTEMPTY:
      return kCodeExist;
    case EACCES:
    case EPERM:
      return kCodePermission;
    case ENOSPC:
      return kCodeNoSpace;
    default:
      return kCodeIO;
  }
}

Error OsError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error::WithRecord(Errno{errnum}, std::string(ErrnoCode(errnum)), std::move(text));
}

Error SyscallError(std::string_view name, int errnum) {
  std::string text;
  text.append(name).append(": ").append(ErrnoText(errnum));
  return Error::WithRecord(Errno{errnum}, std::string(ErrnoCode(errnum)), std::move(text));
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace base
