/*
 * Keeps the word and phrase lists that chat-export parsing matches against, and the rules that
 * turn written times and years into numbers. Each list is NFC-normalised into a function-local
 * static on its first call, so lookups only match text that is also in NFC. The two packed tables
 * become maps from a word to a 24-bit hour mask, where bit b set means hour b fits that word.
 * normalizedTimeWord puts a raw word into the same shape as those keys, and resolveHourAnyCase
 * picks a 24-hour value from a written hour and a mask. resolveYear maps a written year to a
 * calendar and year. holdsNoPhraseCharacter cheaply rules out texts that cannot be a deleted or
 * media-omitted phrase.
 */
#include "exhibit-engine/whatsapp/WhatsAppVocabulary.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <unordered_set>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include "platform/Text.h"
#include "platform/TextUnicode.h"

namespace courtleaf {

namespace {

// The two packed day-period tables: one "word mask" line per word.
// clang-format off
const char* const kFirstTablePacked =
    "මැදියමටපසු 000001\n"
    "gecə 00000f\n"
    "அதிகாலை 000018\n"
    "hajnal 000030\n"
    "sübh 000030\n"
    "पहाट 000030\n"
    "പുലർച്ചെ 000038\n"
    "아침 000038\n"
    "පාන්දර 00003e\n"
    "goizald 00003f\n"
    "գիշերը 00003f\n"
    "በሌሊት 00003f\n"
    "reggel 0001c0\n"
    "ertalab 0007c0\n"
    "sabah 0007c0\n"
    "эрталаб 0007c0\n"
    "öğledenönce 000800\n"
    "朝早 000f00\n"
    "goizeko 000fc0\n"
    "səhər 000fc0\n"
    "таңғы 000fc0\n"
    "өглөө 000fc0\n"
    "առավոտյան 000fc0\n"
    "രാവിലെ 000fc0\n"
    "උදේ 000fc0\n"
    "காலை 000fe0\n"
    "sokall 000ff0\n"
    "صبح 000ff0\n"
    "सकाळ 000ff0\n"
    "सुबह 000ff0\n"
    "ਸਵੇਰੇ 000ff0\n"
    "朝 000ff0\n"
    "am 000fff\n"
    "de 000fff\n"
    "inthemorning 000fff\n"
    "öö 000fff\n"
    "ŋdiga 000fff\n"
    "πμ 000fff\n"
    "ку 000fff\n"
    "ص 000fff\n"
    "एएम 000fff\n"
    "पू 000fff\n"
    "फुं 000fff\n"
    "फुंनि 000fff\n"
    "भोर 000fff\n"
    "भ्यागा 000fff\n"
    "পূৰ্বাহ্ন 000fff\n"
    "ଏଏମ 000fff\n"
    "ఎఎమ్ 000fff\n"
    "පෙව 000fff\n"
    "နံနက် 000fff\n"
    "ጥዋት 000fff\n"
    "上午 000fff\n"
    "上昼 000fff\n"
    "上晝 000fff\n"
    "凌晨 000fff\n"
    "午前 000fff\n"
    "早上 000fff\n"
    "清晨 000fff\n"
    "ꎸꄑ 000fff\n"
    "오전 000fff\n"
    "dél 001000\n"
    "günorta 001000\n"
    "noon 001000\n"
    "tushpayti 001000\n"
    "öğle 001000\n"
    "тушпайти 001000\n"
    "түскі 001000\n"
    "үддунд 001000\n"
    "կեսօր 001000\n"
    "मध्यान्ह 001000\n"
    "நண்பகல் 001000\n"
    "ഉച്ച 001000\n"
    "මධ්‍යාහ්නය 001000\n"
    "မွန်းတည့် 001000\n"
    "ቀትር 001000\n"
    "正午 001000\n"
    "정오 001000\n"
    "eguerd 003000\n"
    "மதியம் 003000\n"
    "ഉച്ചയ്ക്ക് 003000\n"
    "දවල් 003000\n"
    "ഉച്ചതിരിഞ്ഞ് 004000\n"
    "பிற்பகல் 00c000\n"
    "donpar 00f000\n"
    "دوپہر 00f000\n"
    "दनपार 00f000\n"
    "दुपार 00f000\n"
    "दोप 00f000\n"
    "ਦੁਪਹਿਰੇ 00f000\n"
    "နေ့လယ် 00f000\n"
    "昼 00f000\n"
    "中午 00fc00\n"
    "gündüz 01f000\n"
    "سہپہر 030000\n"
    "மாலை 030000\n"
    "വൈകുന്നേരം 038000\n"
    "හවස 03c000\n"
    "intheafternoon 03f000\n"
    "öğledensonra 03f000\n"
    "түстенкейінгі 03f000\n"
    "өдөр 03f000\n"
    "ցերեկը 03f000\n"
    "kunduzi 03f800\n"
    "кундузи 03f800\n"
    "akşamüstü 040000\n"
    "സന്ധ്യ 040000\n"
    "axşamüstü 060000\n"
    "夕方 070000\n"
    "arrats 07c000\n"
    "شام 0c0000\n"
    "sanj 0f0000\n"
    "शाम 0f0000\n"
    "सांज 0f0000\n"
    "akşam 180000\n"
    "iluntz 180000\n"
    "este 1c0000\n"
    "intheevening 1c0000\n"
    "кешкі 1c0000\n"
    "орой 1c0000\n"
    "அந்திமாலை 1c0000\n"
    "저녁 1c0000\n"
    "संध्याकाळ 1f0000\n"
    "ਸ਼ਾਮੀਂ 1f0000\n"
    "kechqurun 3c0000\n"
    "кечқурун 3c0000\n"
    "夜 780000\n"
    "夜中 80000f\n"
    "kechasi c0003f\n"
    "кечаси c0003f\n"
    "atnight e00000\n"
    "gaueko e00000\n"
    "இரவு e00007\n"
    "밤 e00007\n"
    "éjjel e0000f\n"
    "रात्र e0000f\n"
    "ਰਾਤੀਂ e0000f\n"
    "gece e0003f\n"
    "түнгі e0003f\n"
    "шөнө e0003f\n"
    "rat f0000f\n"
    "رات f0000f\n"
    "रात f0000f\n"
    "axşam f80000\n"
    "ည f80000\n"
    "夜晚 f80000\n"
    "രാത്രി f80007\n"
    "երեկոյան fc0000\n"
    "රෑ fc0000\n"
    "በምሽት fc0000\n"
    "du fff000\n"
    "pm fff000\n"
    "ös fff000\n"
    "ɣetrɔga fff000\n"
    "μμ fff000\n"
    "кх fff000\n"
    "م fff000\n"
    "अ fff000\n"
    "दपेहरा/संजा fff000\n"
    "पीएम fff000\n"
    "बेलासे fff000\n"
    "बेलासेनि fff000\n"
    "सांझ fff000\n"
    "অপৰাহ্ন fff000\n"
    "ପିଏମ fff000\n"
    "పిఎమ్ fff000\n"
    "පව fff000\n"
    "ညနေ fff000\n"
    "ከሰዓት fff000\n"
    "下午 fff000\n"
    "下昼 fff000\n"
    "下晝 fff000\n"
    "傍晚 fff000\n"
    "午後 fff000\n"
    "晚上 fff000\n"
    "ꁯꋒ fff000\n"
    "오후 fff000\n"
    "ga ffffff\n"
    "kl ffffff\n"
    "zeg ffffff\n"
    "ཆུ་ཚོད་ ffffff\n"
    ;
// clang-format off
const char* const kSecondTablePacked =
    "tengahmalam 000001\n"
    "فيالمساء 000001\n"
    "نیمه‌شب 000001\n"
    "ل 000006\n"
    "ليلاً 000006\n"
    "بامداد 00000e\n"
    "denuit 00000f\n"
    "enatës 00000f\n"
    "gajanɩ 00000f\n"
    "matin 00000f\n"
    "ночі 00000f\n"
    "ноќе 00000f\n"
    "ҝеҹә 00000f\n"
    "lefɔŋlime 000010\n"
    "dienag 00001f\n"
    "nachts 00001f\n"
    "omnatten 00001f\n"
    "pånatten 00001f\n"
    "znacht 00001f\n"
    "сүбһ 000030\n"
    "ভোর 000030\n"
    "𑄛𑄧𑄖𑄳𑄠𑄃𑄟𑄧𑄣𑄳𑄠𑄬 000030\n"
    "לפנותבוקר 000038\n"
    "فجرًا 000038\n"
    "aðnóttu 00003f\n"
    "damadrugada 00003f\n"
    "delamadrugada 00003f\n"
    "dinotte 00003f\n"
    "entathakusa 00003f\n"
    "kurãge 00003f\n"
    "madrugada 00003f\n"
    "matinada 00003f\n"
    "naktis 00003f\n"
    "natt 00003f\n"
    "ngumaga 00003f\n"
    "pitunaetéramẽ 00003f\n"
    "’snachts 00003f\n"
    "alfajiri 000070\n"
    "asʊbaa 000070\n"
    "emëngjesit 0001f0\n"
    "r 0001f0\n"
    "ráno 0001f0\n"
    "ekuseni 0003c0\n"
    "morg 0003c0\n"
    "rano 0003c0\n"
    "zjut 0003c0\n"
    "aamulla 0003e0\n"
    "morgens 0003e0\n"
    "ommorgenen 0003e0\n"
    "påmorg 0003e0\n"
    "наутро 0003f0\n"
    "сутринта 0007f0\n"
    "aamup 000c00\n"
    "form 000c00\n"
    "omformiddagen 000c00\n"
    "przedpołudniem 000c00\n"
    "påförm 000c00\n"
    "претпладне 000c00\n"
    "dopol 000e00\n"
    "eparadites 000e00\n"
    "asubuhi 000f80\n"
    "gajaka 000f80\n"
    "aðmorgni 000fc0\n"
    "damanhã 000fc0\n"
    "damañá 000fc0\n"
    "dimattina 000fc0\n"
    "jutro 000fc0\n"
    "kusãgki 000fc0\n"
    "kuêmaramẽ 000fc0\n"
    "madaling-araw 000fc0\n"
    "matí 000fc0\n"
    "mañana 000fc0\n"
    "norīta 000fc0\n"
    "rytas 000fc0\n"
    "ujutru 000fc0\n"
    "сәһәр 000fc0\n"
    "эртеңменен 000fc0\n"
    "јутро 000fc0\n"
    "בוקר 000fc0\n"
    "تاڭعى 000fc0\n"
    "সকাল 000fc0\n"
    "ఉదయం 000fc0\n"
    "ಬೆಳಗ್ಗೆ 000fc0\n"
    "ในตอนเช้า 000fc0\n"
    "’sochtends 000fc0\n"
    "𑄝𑄬𑄚𑄳𑄠𑄬 000fc0\n"
    "ammorge 000fe0\n"
    "dieoggend 000fe0\n"
    "dimineața 000fe0\n"
    "hommikul 000fe0\n"
    "leŋdime 000fe0\n"
    "ຕອນເຊົ້າ 000fe0\n"
    "დილ 000fe0\n"
    "subah 000ff0\n"
    "sáng 000ff0\n"
    "ujutro 000ff0\n"
    "πρωί 000ff0\n"
    "ранку 000ff0\n"
    "утра 000ff0\n"
    "ујутру 000ff0\n"
    "बिहान 000ff0\n"
    "સવારે 000ff0\n"
    "a 000fff\n"
    "adduha 000fff\n"
    "ag 000fff\n"
    "am 000fff\n"
    "an 000fff\n"
    "ap 000fff\n"
    "atm 000fff\n"
    "bn 000fff\n"
    "comme 000fff\n"
    "de 000fff\n"
    "delamañana 000fff\n"
    "dinda 000fff\n"
    "dop 000fff\n"
    "dopołedniŏ 000fff\n"
    "dumat 000fff\n"
    "fh 000fff\n"
    "fm 000fff\n"
    "gh 000fff\n"
    "goöň 000fff\n"
    "hh 000fff\n"
    "ib 000fff\n"
    "ibikɛ̂glà 000fff\n"
    "icheheavo 000fff\n"
    "idiɓa 000fff\n"
    "inthemorning 000fff\n"
    "isuk 000fff\n"
    "ka 000fff\n"
    "kang’ama 000fff\n"
    "ki 000fff\n"
    "kiroko 000fff\n"
    "kiɛmɛ́ɛm 000fff\n"
    "krn 000fff\n"
    "kíkíríg 000fff\n"
    "lb 000fff\n"
    "lumalwak 000fff\n"
    "lwamilawu 000fff\n"
    "ma 000fff\n"
    "makeo 000fff\n"
    "maná 000fff\n"
    "mat 000fff\n"
    "mbaʼámbaʼ 000fff\n"
    "mbaꞌmbaꞌ 000fff\n"
    "moies 000fff\n"
    "muhi 000fff\n"
    "munkyo 000fff\n"
    "nd 000fff\n"
    "ntufat 000fff\n"
    "ntɔ́ngɔ́ 000fff\n"
    "n’ụtụtụ 000fff\n"
    "od 000fff\n"
    "pagi 000fff\n"
    "pamilau 000fff\n"
    "pd 000fff\n"
    "pg 000fff\n"
    "priekšp 000fff\n"
    "priešpiet 000fff\n"
    "prijepodne 000fff\n"
    "rn 000fff\n"
    "rw 000fff\n"
    "rũ 000fff\n"
    "sa 000fff\n"
    "sf 000fff\n"
    "sub 000fff\n"
    "subaka 000fff\n"
    "subbaahi 000fff\n"
    "sárúwá 000fff\n"
    "taparachu 000fff\n"
    "tesiran 000fff\n"
    "to 000fff\n"
    "too 000fff\n"
    "uluchelo 000fff\n"
    "utuko 000fff\n"
    "vm 000fff\n"
    "vorm 000fff\n"
    "wd 000fff\n"
    "wichishu 000fff\n"
    "ybore 000fff\n"
    "zdatazal 000fff\n"
    "zmu 000fff\n"
    "àárɔ̀ 000fff\n"
    "àárọ̀ 000fff\n"
    "öö 000fff\n"
    "ĩyakwakya 000fff\n"
    "ǁgoagas 000fff\n"
    "ɛnkakɛnyá 000fff\n"
    "πμ 000fff\n"
    "ам 000fff\n"
    "дп 000fff\n"
    "преподне 000fff\n"
    "претпл 000fff\n"
    "пријеподне 000fff\n"
    "то 000fff\n"
    "тң 000fff\n"
    "эи 000fff\n"
    "үө 000fff\n"
    "לפ׳ 000fff\n"
    "פֿאַרמיטאָג 000fff\n"
    "بن 000fff\n"
    "تد 000fff\n"
    "ص 000fff\n"
    "صباحا 000fff\n"
    "صبح 000fff\n"
    "قظ 000fff\n"
    "چب 000fff\n"
    "܏ܩܛ‌ 000fff\n"
    "ܩܡ 000fff\n"
    "ߛ 000fff\n"
    "एएम 000fff\n"
    "पूर्वाह्न 000fff\n"
    "फुं 000fff\n"
    "भोर 000fff\n"
    "भ्यागा 000fff\n"
    "सवेर 000fff\n"
    "নুমাং 000fff\n"
    "ଏଏମ 000fff\n"
    "ఎఎమ్ 000fff\n"
    "ກ່ອນທ່ຽງ 000fff\n"
    "སྔ་ཆ་ 000fff\n"
    "སྔ་དྲོ་ 000fff\n"
    "တၸ 000fff\n"
    "ማለዶ 000fff\n"
    "ቅቀ 000fff\n"
    "ጥዋት 000fff\n"
    "ፋዱስጃብ 000fff\n"
    "ᐊᒼ 000fff\n"
    "នៅ​ពេលព្រឹក 000fff\n"
    "ⵜⵉⴼⴰⵡⵜ 000fff\n"
    "上午 000fff\n"
    "凌晨 000fff\n"
    "午前 000fff\n"
    "早上 000fff\n"
    "清晨 000fff\n"
    "ꎸꄑ 000fff\n"
    "ꮜꮎꮄ 000fff\n"
    "오전 000fff\n"
    "𞤢𞤰 000fff\n"
    "adhuhuri 001000\n"
    "amiază 001000\n"
    "canoldydd 001000\n"
    "delmediodía 001000\n"
    "domediodía 001000\n"
    "emesditës 001000\n"
    "hádegi 001000\n"
    "iandé-ara-pyturepé 001000\n"
    "keskip 001000\n"
    "keskpäeval 001000\n"
    "kurã-kuju 001000\n"
    "mediodía 001000\n"
    "meio-dia 001000\n"
    "mezzogiorno 001000\n"
    "midday 001000\n"
    "midi 001000\n"
    "migdia 001000\n"
    "mittags 001000\n"
    "napol 001000\n"
    "noon 001000\n"
    "opold 001000\n"
    "perpiet 001000\n"
    "podne 001000\n"
    "pol 001000\n"
    "pusd 001000\n"
    "tanghaling-tapat 001000\n"
    "tr 001000\n"
    "wpołudnie 001000\n"
    "напладне 001000\n"
    "подне 001000\n"
    "полд 001000\n"
    "чактүш 001000\n"
    "ҝүнорта 001000\n"
    "تۇسكى 001000\n"
    "ظهر 001000\n"
    "ظهرًا 001000\n"
    "मध्यान्ह 001000\n"
    "เที่ยง 001000\n"
    "ในตอนบ่าย 001000\n"
    "ຕອນທ່ຽງ 001000\n"
    "შუადღ 001000\n"
    "ថ្ងៃត្រង់ 001000\n"
    "ꭲꭶ 001000\n"
    "emini 001c00\n"
    "m 001fff\n"
    "leŋdɔme 003000\n"
    "tengahhari 003000\n"
    "zmittag 003000\n"
    "наобяд 003800\n"
    "siang 007c00\n"
    "บ่าย 00e000\n"
    "dopahar 00f000\n"
    "gɩshilikɔnɔ 00f000\n"
    "mchana 00f000\n"
    "nghapon 00f000\n"
    "צהריים 00f000\n"
    "अपरान्ह 00f000\n"
    "দুপুর 00f000\n"
    "બપોરે 00f000\n"
    "ຕອນບ່າຍ 00f000\n"
    "𑄘𑄨𑄝𑄪𑄎𑄳𑄠 00f000\n"
    "中午 00fc00\n"
    "μεσημ 01f000\n"
    "ҝүндүз 01f000\n"
    "אחרהצהריים 030000\n"
    "বিকাল 030000\n"
    "ในตอนเย็น 030000\n"
    "𑄝𑄬𑄣𑄳𑄠𑄬 030000\n"
    "sore 038000\n"
    "amnamittag 03c000\n"
    "leɣetrɔme 03c000\n"
    "следобед 03c000\n"
    "بعدالظهر 03e000\n"
    "apm 03f000\n"
    "chiều 03f000\n"
    "del’apm 03f000\n"
    "diemiddag 03f000\n"
    "dipomeriggio 03f000\n"
    "după-amiaza 03f000\n"
    "epasdites 03f000\n"
    "etterm 03f000\n"
    "iltap 03f000\n"
    "intheafternoon 03f000\n"
    "omeftermiddagen 03f000\n"
    "popietė 03f000\n"
    "popod 03f000\n"
    "popol 03f000\n"
    "popołudniu 03f000\n"
    "poslijepodne 03f000\n"
    "pärastlõunal 03f000\n"
    "påefterm 03f000\n"
    "pēcpusd 03f000\n"
    "síðdegis 03f000\n"
    "yprynhawn 03f000\n"
    "дня 03f000\n"
    "попладне 03f000\n"
    "попод 03f000\n"
    "түштөнкийин 03f000\n"
    "уподне 03f000\n"
    "تۇستەنكەيىنگى 03f000\n"
    "మధ్యాహ్నం 03f000\n"
    "ಮಧ್ಯಾಹ್ನ 03f000\n"
    "ნაშუადღ 03f000\n"
    "នៅ​ពេលរសៀល 03f000\n"
    "’smiddags 03f000\n"
    "ахшамүстү 060000\n"
    "jioni 070000\n"
    "साँझ 070000\n"
    "petang 07c000\n"
    "ntambama 07e000\n"
    "tarda 07e000\n"
    "بعدازچاشت 07e000\n"
    "عصر 07e000\n"
    "karukaramẽ 07f000\n"
    "rãkãnhkỹ 07f000\n"
    "সন্ধ্যা 0c0000\n"
    "𑄥𑄎𑄧𑄚𑄳𑄠 0c0000\n"
    "απόγ 0e0000\n"
    "gɩteŋshile 0f0000\n"
    "shaam 0f0000\n"
    "સાંજે 0f0000\n"
    "ຕອນແລງ 0f0000\n"
    "delatarde 0ff000\n"
    "tarde 0ff000\n"
    "vespre 180000\n"
    "intheevening 1c0000\n"
    "lefiẽme 1c0000\n"
    "navečer 1c0000\n"
    "tối 1c0000\n"
    "uveče 1c0000\n"
    "veče 1c0000\n"
    "wieczorem 1c0000\n"
    "кечинде 1c0000\n"
    "увече 1c0000\n"
    "كەش 1c0000\n"
    "సాయంత్రం 1c0000\n"
    "ಸಂಜೆ 1c0000\n"
    "ค่ำ 1c0000\n"
    "საღ 1c0000\n"
    "នៅ​ពេលល្ងាច 1c0000\n"
    "datarde 1ff000\n"
    "बेलुकी 380000\n"
    "seara 3c0000\n"
    "več 3c0000\n"
    "večer 3c0000\n"
    "zveč 3c0000\n"
    "вечера 3c0000\n"
    "вечерта 3c0000\n"
    "ערב 3c0000\n"
    "illalla 7c0000\n"
    "vakarā 7c0000\n"
    "õhtul 7c0000\n"
    "yöllä 80001f\n"
    "öösel 80001f\n"
    "naktī 80003f\n"
    "לילה c00007\n"
    "vn c0000f\n"
    "vnoci c0000f\n"
    "ночи c0000f\n"
    "презнощта c0000f\n"
    "रात c0000f\n"
    "noaptea c0001f\n"
    "ponoči c0003f\n"
    "atnight e00000\n"
    "nit e00000\n"
    "នៅពេលយប់ e00000\n"
    "lezãme e0000f\n"
    "ponoći e0000f\n"
    "đêm e0000f\n"
    "ღამ e0001f\n"
    "noću e0003f\n"
    "wnocy e0003f\n"
    "ноћу e0003f\n"
    "түничинде e0003f\n"
    "تۇنگى e0003f\n"
    "రాత్రి e0003f\n"
    "ರಾತ್ರಿ e0003f\n"
    "กลางคืน e0003f\n"
    "delanoche f00000\n"
    "gɩjibɔŋɔ f00000\n"
    "noche f00000\n"
    "raat f0000f\n"
    "βράδυ f0000f\n"
    "রাত্রি f0000f\n"
    "રાત્રે f0000f\n"
    "𑄢𑄬𑄖𑄴 f0000f\n"
    "ກາງຄືນ f0001f\n"
    "danoite f80000\n"
    "ebusuku f80000\n"
    "kutykỹ f80000\n"
    "pitunaramẽ f80000\n"
    "ахшам f80000\n"
    "شب f80000\n"
    "usiku f8000f\n"
    "abends fc0000\n"
    "aðkvöldi fc0000\n"
    "dieaand fc0000\n"
    "disera fc0000\n"
    "dusoir fc0000\n"
    "embrëmjes fc0000\n"
    "kveld fc0000\n"
    "malam fc0000\n"
    "omaftenen fc0000\n"
    "påkvällen fc0000\n"
    "vakaras fc0000\n"
    "yrhwyr fc0000\n"
    "zaabig fc0000\n"
    "вечора fc0000\n"
    "навечер fc0000\n"
    "مساءً fc0000\n"
    "’savonds fc0000\n"
    "nggabi ff0000\n"
    "ak fff000\n"
    "akasuba fff000\n"
    "aluula fff000\n"
    "anw fff000\n"
    "ch fff000\n"
    "chilo fff000\n"
    "cɛɛ́nko fff000\n"
    "dilolo fff000\n"
    "du fff000\n"
    "ea fff000\n"
    "eb fff000\n"
    "ebongi fff000\n"
    "ebyámu fff000\n"
    "eh fff000\n"
    "eigulo fff000\n"
    "em fff000\n"
    "ep fff000\n"
    "f fff000\n"
    "fi fff000\n"
    "gd fff000\n"
    "gm fff000\n"
    "gosoň fff000\n"
    "hwaĩ-inĩ fff000\n"
    "ichamthi fff000\n"
    "in fff000\n"
    "ip fff000\n"
    "iɓugajɔp fff000\n"
    "ja fff000\n"
    "kikiiɗe fff000\n"
    "kingoto fff000\n"
    "kisɛ́ndɛ fff000\n"
    "koosk fff000\n"
    "kugú fff000\n"
    "kyiukonyi fff000\n"
    "lilli fff000\n"
    "lk fff000\n"
    "lumalwap fff000\n"
    "mchochil’l fff000\n"
    "md fff000\n"
    "mo fff000\n"
    "mpókwa fff000\n"
    "muu fff000\n"
    "nachm fff000\n"
    "nam fff000\n"
    "ncwònzém fff000\n"
    "ngo fff000\n"
    "ngəgógəle fff000\n"
    "nm fff000\n"
    "nomëttes fff000\n"
    "ntmeddit fff000\n"
    "nyiaghuo fff000\n"
    "n’abalị fff000\n"
    "odp fff000\n"
    "ot fff000\n"
    "p fff000\n"
    "pamunyi fff000\n"
    "pashamihe fff000\n"
    "pm fff000\n"
    "pn fff000\n"
    "pop fff000\n"
    "popiet fff000\n"
    "popodne fff000\n"
    "popołedniu fff000\n"
    "ptg fff000\n"
    "ptm fff000\n"
    "pēcp fff000\n"
    "sn fff000\n"
    "soir fff000\n"
    "teipa fff000\n"
    "tk fff000\n"
    "tŋ fff000\n"
    "ut fff000\n"
    "wb fff000\n"
    "wengi fff000\n"
    "wótp fff000\n"
    "ym fff000\n"
    "zaarikayb fff000\n"
    "zmw fff000\n"
    "ös fff000\n"
    "ĩyawĩoo fff000\n"
    "ŋkambɔ́tnji fff000\n"
    "ũg fff000\n"
    "ǃuias fff000\n"
    "ɔ̀sán fff000\n"
    "ɛndámâ fff000\n"
    "μμ fff000\n"
    "пм fff000\n"
    "попл fff000\n"
    "поподне fff000\n"
    "пп fff000\n"
    "тк fff000\n"
    "эк fff000\n"
    "үх fff000\n"
    "אח׳ fff000\n"
    "נאָכמיטאָג fff000\n"
    "بظ fff000\n"
    "تك fff000\n"
    "دن fff000\n"
    "شام fff000\n"
    "م fff000\n"
    "مساء fff000\n"
    "چك fff000\n"
    "܏ܒܛ‌ fff000\n"
    "ߥ fff000\n"
    "अपराह्न fff000\n"
    "दपेहरा/संजा fff000\n"
    "पीएम fff000\n"
    "बेलासे fff000\n"
    "सांझ fff000\n"
    "स’ञ fff000\n"
    "ପିଏମ fff000\n"
    "పిఎమ్ fff000\n"
    "ຫຼັງທ່ຽງ fff000\n"
    "ཕྱི་ཆ་ fff000\n"
    "ཕྱི་དྲོ་ fff000\n"
    "တလ fff000\n"
    "ቃማ fff000\n"
    "ከሰዓት fff000\n"
    "ድቀ fff000\n"
    "ፋዱስደምቢ fff000\n"
    "ᐲᒼ fff000\n"
    "ḍeffiraza fff000\n"
    "ọ̀sán fff000\n"
    "ⵜⴰⴷⴳⴳⵯⴰⵜ fff000\n"
    "下午 fff000\n"
    "傍晚 fff000\n"
    "午後 fff000\n"
    "晚上 fff000\n"
    "ꁯꋒ fff000\n"
    "ꮢꭿᏹꭲ fff000\n"
    "ꮢꭿᏹꭲꮧꮲ fff000\n"
    "오후 fff000\n"
    "𞤩𞤰 fff000\n"
    "-ին ffffff\n"
    "hodź ffffff\n"
    ;
// clang-format on

const char* const kdeleted[] = {
    "this message was deleted", "you deleted this message", "this message was deleted by an admin",
    "diese nachricht wurde gelöscht", "du hast diese nachricht gelöscht", "nachricht gelöscht",
    "se eliminó este mensaje", "eliminaste este mensaje", "mensaje eliminado", "ce message a été supprimé",
    "vous avez supprimé ce message", "message supprimé", "questo messaggio è stato eliminato",
    "hai eliminato questo messaggio", "esta mensagem foi apagada", "você apagou esta mensagem",
    "mensagem apagada", "esta mensagem foi eliminada", "eliminou esta mensagem", "dit bericht is verwijderd",
    "je hebt dit bericht verwijderd", "u hebt dit bericht verwijderd", "det här meddelandet raderades",
    "du raderade det här meddelandet", "denne meldingen ble slettet", "du slettet denne meldingen",
    "denne besked blev slettet", "du slettede denne besked", "tämä viesti poistettiin",
    "poistit tämän viestin", "это сообщение было удалено", "вы удалили это сообщение",
    "вы удалили это сообщение.", "bu mesaj silindi", "bu mesajı sildiniz", "ta wiadomość została usunięta",
    "usunięto tę wiadomość", "تم حذف هذه الرسالة", "لقد حذفت هذه الرسالة", "הודעה זו נמחקה", "מחקת הודעה זו",
    "このメッセージは削除されました", "あなたはこのメッセージを削除しました", "이 메시지가 삭제되었습니다", "내가 이 메시지를 삭제했습니다", "此消息已删除", "你删除了此消息",
    "已撤回一条消息", "anda menghapus pesan ini", "apagou esta mensagem", "pesan ini dihapus",
    "tato zpráva byla odstraněna", "tato zpráva byla smazána", "tuto zprávu jste odstranil/a",
    "tuto zprávu jste smazal/a", "ви видалили це повідомлення", "вы удалили данное сообщение",
    "данное сообщение удалено", "це повідомлення було видалено", "أنت حذفت هذه الرسالة",
    "لقد حذَفت هذه الرسالة", "आपने यह मैसेज डिलीट किया", "यह मैसेज डिलीट कर दिया गया है",
    "ข้อความนี้ถูกลบแล้ว", "คุณได้ลบข้อความนี้", "このメッセージは削除されました。", "このメッセージを削除しました。",
};
// Served by mediaOmittedPhrases and looked up by isMediaOmittedPhrase as whole strings only, so an
// entry matches just when the whole text equals it after NFC. Along with kdeleted, every character
// of these entries is gathered by PhraseCharacters, so adding an entry can change what
// holdsNoPhraseCharacter answers.
const char* const kmedia[] = {
    "media omitted", "image omitted", "video omitted", "audio omitted", "sticker omitted", "gif omitted",
    "document omitted", "contact card omitted", "voice call omitted", "ptt omitted", "voice message omitted",
    "medien ausgeschlossen", "bild weggelassen", "video weggelassen", "audio weggelassen",
    "sticker weggelassen", "gif weggelassen", "dokument weggelassen", "kontakt weggelassen",
    "multimedia omitido", "imagen omitida", "video omitido", "audio omitido", "sticker omitido",
    "gif omitido", "documento omitido", "médias omis", "image omise", "vidéo omise", "audio omis",
    "sticker omis", "gif omis", "document omis", "media omessi", "immagine omessa", "video omesso",
    "audio omesso", "sticker omesso", "gif omessa", "documento omesso", "mídia oculta", "imagem omitida",
    "vídeo omitido", "áudio omitido", "figurinha omitida", "media weggelaten", "afbeelding weggelaten",
    "video weggelaten", "audio weggelaten", "sticker weggelaten", "document weggelaten", "media utelämnades",
    "bild utelämnades", "video utelämnades", "ljud utelämnades", "medier utelatt", "bilde utelatt",
    "video utelatt", "lyd utelatt", "dokument utelatt", "medier udeladt", "billede udeladt", "lyd udeladt",
    "медиа не включены", "изображение не включено", "видео не включено", "аудио не включено",
    "medya dahil edilmedi", "görsel dahil edilmedi", "pominięto multimedia", "pominięto obraz", "未包含媒体文件",
    "省略了图片", "省略了视频", "已省略音频", "已省略图片", "已省略视频", "省略了音频", "メディアなし", "画像を省略", "動画を省略", "音声を省略", "미디어 파일 생략됨",
    "사진 생략됨", "동영상 생략됨", "تم استبعاد الوسائط", "تم استبعاد الصورة", "<الوسائط مستبعدة>",
    "audio tidak disertakan", "contacto não revelado", "fiche contact manquante",
    "ficheiro de áudio não revelado", "gambar tidak disertakan", "gif esclusa", "gif não revelada",
    "gif retiré", "gif tidak disertakan", "gif vynechán", "gif отсутствует", "gif छोड़ा गया",
    "gif-анімацію пропущено", "gifは含まれていません", "image absente", "imagem não revelada",
    "kartu kontak tidak disertakan", "kontaktkarte ausgelassen", "nálepka vynechána", "obrázek vynechán",
    "scheda contatto omessa", "sticker non incluso", "sticker não revelado", "stiker tidak disertakan",
    "tarjeta de contacto omitida", "video tidak disertakan", "video vynecháno", "vidéo absente",
    "vizitka vynechána", "vídeo não revelado", "zvukový soubor vynechán", "đã bỏ qua hình ảnh",
    "аудиофайл отсутствует", "аудіо відсутнє", "видео отсутствует", "відео відсутнє", "зображення відсутнє",
    "изображение отсутствует", "картка контакту відсутня", "карточка контакта отсутствует",
    "наклейку не додано", "стикер не добавлен", "تم حذف الملصقات", "لم يتم إدراج الصورة",
    "لم يتم إدراج الفيديوهات", "لم يتم إدراج المقاطع الصوتية", "لم يتم إدراج بطاقة جهة اتصال",
    "لم يتم إدراج صورة gif", "ऑडियो हटाई गयी", "कॉन्टैक्ट कार्ड छोड़ा गया", "फ़ोटो हटाई गई",
    "वीडियो छोड़ा गया", "स्टिकर छोड़ा गया", "บัตรรายชื่อที่ละเว้น", "ละเว้น gif", "วิดีโอถูกลบ",
    "ไม่มีรูปภาพ", "ไม่มีสติกเกอร์", "ไม่มีไฟล์เสียง", "スタンプは含まれていません", "ビデオは含まれていません", "画像は含まれていません",
    "連絡先カードを省略", "音声は含まれていません",
};
// Served by fileAttachedLabels and matched whole by isFileAttachedLabel. Unlike the deleted and
// media lists, these characters are not gathered by PhraseCharacters, so they play no part in
// holdsNoPhraseCharacter.
const char* const klabels[] = {
    "file attached", "datei angehängt", "archivo adjunto", "fichier joint", "file allegato",
    "arquivo anexado", "ficheiro anexado", "bestand bijgevoegd", "fil bifogad", "fil vedlagt",
    "fil vedhæftet", "tiedosto liitetty", "файл добавлен", "файл прикреплён", "dosya eklendi", "dosya ekli",
    "plik załączony", "załączono plik", "ملف مرفق", "קובץ מצורף", "ファイルを添付", "添付ファイル", "첨부된 파일", "파일 첨부됨",
    "文件已附加", "已附加文件", "附件檔案", "附件文件", "ไฟล์แนบ", "tệp đính kèm", "đã đính kèm tệp", "file terlampir",
    "फ़ाइल अटैच की गई", "soubor připojen", "soubor přiložen", "příloha", "fájl csatolva",
    "αρχείο επισυνάπτεται", "прикачен файл", "arxiu adjunt", "fișier atașat",
};
// Kept in written order, angle brackets included, by editedMarkers through nfcList, so duplicates
// and order survive.
const char* const kedited[] = {
    "<this message was edited>", "<message edited>", "<this message was edited.>", "<edited>",
    "<diese nachricht wurde bearbeitet>", "<nachricht bearbeitet>", "<se editó este mensaje>",
    "<mensaje editado>", "<ce message a été modifié>", "<message modifié>",
    "<questo messaggio è stato modificato>", "<messaggio modificato>", "<esta mensagem foi editada>",
    "<mensagem editada>", "<dit bericht is bewerkt>", "<bericht bewerkt>",
    "<det här meddelandet redigerades>", "<meddelandet redigerades>", "<denne meldingen ble redigert>",
    "<meldingen ble redigert>", "<denne besked blev redigeret>", "<viestiä muokattiin>",
    "<это сообщение было отредактировано>", "<сообщение изменено>", "<bu mesaj düzenlendi>",
    "<wiadomość edytowana>",
};
// Served in this order as NFC strings by encryptionNoticePrefixes. No lookup helper for them is
// defined in this file.
const char* const kenc[] = {
    "messages and calls are end-to-end encrypted",
    "messages to this chat and calls are now secured with end-to-end encryption",
    "messages and calls are now secured", "nachrichten und anrufe sind ende-zu-ende-verschlüsselt",
    "nachrichten und anrufe sind jetzt mit ende-zu-ende",
    "los mensajes y las llamadas están cifrados de extremo a extremo",
    "los mensajes y llamadas están cifrados de extremo a extremo",
    "les messages et les appels sont chiffrés de bout en bout",
    "i messaggi e le chiamate sono crittografati end-to-end",
    "as mensagens e chamadas são protegidas com a criptografia de ponta a ponta",
    "as mensagens e as chamadas são protegidas com encriptação de ponta a ponta",
    "berichten en oproepen zijn end-to-end versleuteld", "meddelanden och samtal är end-to-end-krypterade",
    "meldinger og samtaler er ende-til-ende-krypterte", "beskeder og opkald er end-to-end-krypterede",
    "viestit ja puhelut ovat päästä päähän salattuja", "сообщения и звонки защищены сквозным шифрованием",
    "сообщения и звонки зашифрованы", "mesajlar ve aramalar uçtan uca şifrelenir",
    "wiadomości i połączenia są szyfrowane end-to-end", "rozmowy i wiadomości są szyfrowane",
    "تتم حماية الرسائل والمكالمات بتشفير من طرف إلى طرف", "الرسائل والمكالمات مشفرة بين الطرفين",
    "הודעות ושיחות מוצפנות מקצה לקצה", "メッセージと通話はエンドツーエンドで暗号化されています", "訊息和通話都採用端對端加密", "消息和通话均已进行端到端加密",
    "메시지와 통화는 종단 간 암호화", "tin nhắn và cuộc gọi được mã hóa đầu cuối",
    "pesan dan panggilan dienkripsi secara end-to-end", "zprávy a hovory jsou šifrovány end-to-end",
    "संदेश और कॉल एंड-टू-एंड एन्क्रिप्टेड हैं",
};
// Lower-case extensions without a leading dot, served as an NFC set by attachmentExtensions.
const char* const kext[] = {
    "jpg", "jpeg", "png", "gif", "webp", "heic", "heif", "bmp", "tif", "tiff", "mp4", "mov", "m4v", "3gp",
    "avi", "mkv", "webm", "opus", "ogg", "oga", "m4a", "aac", "mp3", "wav", "amr", "caf", "pdf", "doc",
    "docx", "xls", "xlsx", "ppt", "pptx", "txt", "csv", "zip", "rar", "7z", "vcf", "apk", "pages", "numbers",
    "key", "rtf", "odt", "ods", "html", "xml", "json", "ics", "md",
};
// Served as an NFC set by timeConnectorWords. Several entries (kl, ga, zeg, hodź, -ին) also appear
// in a day-period table with all 24 bits set, and resolveHourAnyCase returns the hour unchanged
// for such a mask.
const char* const kconn[] = {
    "klo", "kl", "um", "at", "à", "às", "a", "as", "las", "la", "el", "le", "de", "o", "u", "v", "ve", "na",
    "no", "om", "ob", "op", "ga", "saat", "lúc", "pukul", "jam", "alle", "ore", "den", "kello", "о", "в",
    "во", "у", "б", "ב", "ב-", "في", "στις", "ó", "h", "hs", "hrs", "uhr", "ч", "час", "ن", "هـ", "ه", "tok",
    "zeg", "hodź", "-ին",
};

// N is deduced from the array, so the loop covers every literal. Entries that are equal after NFC
// collapse into one key.
template <std::size_t N>
std::unordered_set<std::string> nfcSet(const char* const (&items)[N]) {
    std::unordered_set<std::string> out;
    for (const char* item : items) out.insert(platform::text::nfc(item));
    return out;
}

// Unlike nfcSet, keeps the literals' order and any duplicates.
template <std::size_t N>
std::vector<std::string> nfcList(const char* const (&items)[N]) {
    std::vector<std::string> out;
    for (const char* item : items) out.push_back(platform::text::nfc(item));
    return out;
}

// Order matters here: the parsed lines come first, so the listed words and 中午 override whatever
// mask the packed text gave them. A word in both lists would end with the after-noon mask, because
// that loop runs second.
WordMasks buildTable(const char* packed, std::initializer_list<const char*> beforeNoon,
                     std::initializer_list<const char*> afterNoon) {
    WordMasks table = parseDayPeriodLines(packed);
    // 0x000fff sets bits 0 to 11, so these words can only mean hours 0 to 11.
    for (const char* w : beforeNoon) table[platform::text::nfc(w)] = 0x000fff;
    // 0xfff000 sets bits 12 to 23.
    for (const char* w : afterNoon) table[platform::text::nfc(w)] = 0xfff000;
    // Forced to bits 10 to 15 in both tables, regardless of the packed line.
    table[platform::text::nfc("中午")] = 0x00fc00;
    return table;
}

// Characters stripped from a non-ASCII time word. They mirror the ASCII branch of
// normalizedTimeWord, which drops ',', '.', ':' and whitespace.
bool droppedFromTimeWord(char32_t c) {
    switch (c) {
        // Arabic comma, Devanagari abbreviation sign, fullwidth full stop and colon, ASCII
        // punctuation, narrow no-break space and no-break space.
        case 0x060C: case 0x0970: case 0xFF0E: case 0xFF1A: case ',': case '.': case ':': case 0x202F: case 0x00A0:
            return true;
        default:
            // Bidi and other format marks go too, so "p.m." wrapped in direction marks still
            // reduces to "pm".
            return isFormatCharacter(c) || platform::text::isWhiteSpace(c);
    }
}

// A hexadecimal number (0-9, a-f, A-F) that fits 32 bits.
std::optional<std::uint32_t> hexMask(std::string_view digits) {
    // An empty token is rejected rather than read as zero.
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return std::nullopt;
        // The value is accumulated in 64 bits and checked after every digit, so it cannot overflow
        // before rejection. For example, "ffffffff" passes but "100000000" fails on its ninth
        // digit. Leading zeros are accepted.
        value = (value << 4) | static_cast<std::uint64_t>(v);
        if (value > 0xffffffffull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

// Reads "word mask" lines into a map keyed by the NFC form of the word. If a word appears twice,
// the later line's mask wins.
WordMasks parseDayPeriodLines(std::string_view packed) {
    WordMasks table;
    std::size_t start = 0;
    // The condition uses <= so a last line without '\n' is still read. A trailing '\n' yields one
    // empty line at the end, which has no tokens and is skipped.
    while (start <= packed.size()) {
        std::size_t end = packed.find('\n', start);
        if (end == std::string_view::npos) end = packed.size();
        const std::string_view line = packed.substr(start, end - start);
        std::vector<std::string_view> parts;
        std::size_t p = 0;
        while (p < line.size()) {
            // find returns npos when no space is left, and min turns that into the line end.
            const std::size_t q = std::min(line.find(' ', p), line.size());
            // Runs of spaces give empty tokens, which are skipped, so "am  000fff" still has two
            // parts.
            if (q > p) parts.push_back(line.substr(p, q - p));
            p = q + 1;
        }
        // A line with any other token count is ignored, which is why table words are written
        // without inner spaces (e.g. "inthemorning").
        if (parts.size() == 2) {
            // A mask that is not valid hex, or is over 32 bits, drops only that line.
            if (const auto mask = hexMask(parts[1])) table[platform::text::nfc(parts[0])] = *mask;
        }
        start = end + 1;
    }
    return table;
}

// Built once, on first call. The map stays alive for the program's lifetime, so the returned
// reference can be kept.
const WordMasks& firstDayPeriodTable() {
    static const WordMasks table =
        buildTable(kFirstTablePacked, {"am", "上午", "午前", "오전", "凌晨", "早上", "清晨", "ص", "πμ"},
                   {"pm", "下午", "午後", "오후", "晚上", "傍晚", "م", "μμ"});
    return table;
}

// Same construction as the first table, with longer override lists. "de" is forced before noon and
// "du" after noon here, whatever their packed lines say.
const WordMasks& secondDayPeriodTable() {
    static const WordMasks table = buildTable(
        kSecondTablePacked,
        {"am", "πμ", "上午", "午前", "오전", "ص", "صباحا", "vorm", "fm", "ap", "dop", "de", "sa", "öö", "дп", "قظ",
         "早上", "凌晨", "清晨", "ܩܡ"},
        {"pm", "μμ", "下午", "午後", "오후", "م", "مساء", "nachm", "em", "ip", "odp", "du", "ch", "ös", "пп", "بظ",
         "晚上", "傍晚"});
    return table;
}

// Built on first call from kconn.
const std::unordered_set<std::string>& timeConnectorWords() {
    static const auto set = nfcSet(kconn);
    return set;
}

// The era words sit in a local array so that nfcSet can deduce its size.
const std::unordered_set<std::string>& eraWords() {
    static const std::unordered_set<std::string> set = [] {
        const char* const words[] = {"ap", "ah", "be", "ad", "ce", "ပသ", "พศ", "คศ"};
        return nfcSet(words);
    }();
    return set;
}

// Maps month names to 1–12. The names are written without inner spaces, the same shape
// normalizedTimeWord gives after it drops whitespace.
const std::unordered_map<std::string, int>& hijriMonthNumbers() {
    static const std::unordered_map<std::string, int> table = [] {
        const std::pair<const char*, int> names[] = {
            {"محرم", 1},       {"صفر", 2},          {"ربيعالأول", 3}, {"ربيعالآخر", 4},
            {"جمادىالأولى", 5}, {"جمادىالآخرة", 6}, {"رجب", 7},      {"شعبان", 8},
            {"رمضان", 9},      {"شوال", 10},        {"ذوالقعدة", 11}, {"ذوالحجة", 12}};
        std::unordered_map<std::string, int> out;
        // Keys are NFC so they compare equal to normalised input however the literal was composed.
        for (auto [name, month] : names) out[platform::text::nfc(name)] = month;
        return out;
    }();
    return table;
}

// Reduces a raw time word to the shape of the table keys: lower case, with no punctuation, format
// marks or whitespace, in NFC. For example, "In the Morning" gives "inthemorning" and "Π.Μ." gives
// "πμ".
std::string normalizedTimeWord(std::string_view word) {
    bool ascii = true;
    // This pre-scan picks the fast path: ASCII text needs neither ICU lowercasing nor NFC.
    for (char c : word)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        std::string out;
        out.reserve(word.size());
        for (char c : word) {
            const auto u = static_cast<unsigned char>(c);
            // The byte is passed as unsigned, so values from 0x80 up are never read as negative.
            if (c == ',' || c == '.' || c == ':' || platform::text::isWhiteSpace(u)) continue;
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        return out;
    }
    // Lowercasing runs before the dropping pass, so the whole word is case-mapped in one call.
    const std::string lowered = platform::text::lowercased(word);
    std::string kept;
    kept.reserve(lowered.size());
    // The loop header has no increment; scalarAt must move i past the scalar it reads.
    for (std::size_t i = 0; i < lowered.size();) {
        const char32_t c = platform::text::scalarAt(lowered, i);
        if (!droppedFromTimeWord(c)) platform::text::appendUTF8(kept, c);
    }
    // NFC runs last, after characters are removed, so the result compares equal with the NFC keys
    // of the tables.
    return platform::text::nfc(kept);
}

// Caches normalizedTimeWord by raw word. The returned reference stays valid until a later call
// clears the memo.
const std::string& TimeWordMemo::normalized(std::string_view word) {
    const std::string key(word);
    auto it = memo_.find(key);
    if (it != memo_.end()) return it->second;
    // The check runs before inserting, so the memo holds at most 4097 entries. The next new word
    // after that empties it.
    if (memo_.size() > 4096) memo_.clear();  // a file full of distinct words: keep the memo small
    return memo_.emplace(key, normalizedTimeWord(word)).first->second;
}

// Circular distance on a 24-hour clock from hour to the nearest set bit among bits 0–23. It is 24
// when none is set. For example, hour 1 against bits 21–23 gives 2, through 23.
int hourDistance(int hour, std::uint32_t mask) {
    int best = 24;
    for (int b = 0; b < 24; ++b) {
        if (!(mask & (1u << b))) continue;
        const int d = std::abs(b - hour);
        best = std::min(best, std::min(d, 24 - d));
    }
    return best;
}

// Turns a written hour and a word's mask into a 24-hour value, or nothing if the hour is ambiguous
// or does not fit.
std::optional<int> resolveHourAnyCase(std::int64_t hour, std::uint32_t mask) {
    // With all 24 bits set the word says nothing about the time of day, so the hour is kept as
    // written. Bits above 23 are ignored.
    if ((mask & 0xffffff) == 0xffffff) {
        if (hour < 0 || hour > 1000000) return std::nullopt;
        return static_cast<int>(hour);
    }
    if (hour < 0) return std::nullopt;
    // An hour from 13 up is already on a 24-hour clock. It is only checked against the mask, and
    // anything past 23 fails.
    if (hour >= 13) {
        if (hour <= 23 && (mask & (1u << hour))) return static_cast<int>(hour);
        return std::nullopt;
    }
    // The two readings of a 12-hour value. Hour 12 gives h0 = 0 and h1 = 12.
    const int h0 = static_cast<int>(hour % 12), h1 = h0 + 12;
    const bool b0 = mask & (1u << h0), b1 = mask & (1u << h1);
    // Both readings fit, e.g. hour 12 with mask 0x001fff (bits 0–12), so nothing is returned.
    if (b0 && b1) return std::nullopt;
    if (b0) return h0;
    if (b1) return h1;
    // Neither reading is in the mask, so the nearer one is taken if it is within 2 hours and the
    // other is at least 4 away. For example, hour 5 with mask 0x00f000 (bits 12–15) gives d0 = 7
    // and d1 = 2, so 17 is returned.
    const int d0 = hourDistance(h0, mask), d1 = hourDistance(h1, mask);
    if (d0 <= 2 && d1 >= 4) return h0;
    if (d1 <= 2 && d0 >= 4) return h1;
    return std::nullopt;
}

// BOM, left-to-right and right-to-left marks, bidi embeddings and overrides, isolates, and the
// Arabic letter mark. WhatsAppStrings::formatCharacters lists the same code points, so the two
// must be changed together.
bool isFormatCharacter(char32_t c) {
    switch (c) {
        case 0xFEFF: case 0x200E: case 0x200F: case 0x202A: case 0x202B: case 0x202C: case 0x202D: case 0x202E:
        case 0x2066: case 0x2067: case 0x2068: case 0x2069: case 0x061C:
            return true;
        default:
            return false;
    }
}

// A fixed list of horizontal spaces: tab, space, no-break, en, em, figure, thin, hair, narrow
// no-break and ideographic space. Line breaks are not included.
bool isSpaceLike(char32_t c) {
    switch (c) {
        case 0x0009: case 0x0020: case 0x00A0: case 0x2002: case 0x2003: case 0x2007: case 0x2009: case 0x200A:
        case 0x202F: case 0x3000:
            return true;
        default:
            return false;
    }
}

}  // namespace courtleaf

namespace courtleaf::WhatsAppStrings {

// The same code points as isFormatCharacter, as an ordered list.
const std::vector<char32_t>& formatCharacters() {
    static const std::vector<char32_t> list = {0xFEFF, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D,
                                               0x202E, 0x2066, 0x2067, 0x2068, 0x2069, 0x061C};
    return list;
}

// Built from kdeleted on first call. PhraseCharacters also reads this set.
const std::unordered_set<std::string>& deletedPhrases() {
    static const auto set = nfcSet(kdeleted);
    return set;
}
// Built from kmedia on first call.
const std::unordered_set<std::string>& mediaOmittedPhrases() {
    static const auto set = nfcSet(kmedia);
    return set;
}
// Built from klabels on first call.
const std::unordered_set<std::string>& fileAttachedLabels() {
    static const auto set = nfcSet(klabels);
    return set;
}
// An ordered list, built with nfcList.
const std::vector<std::string>& editedMarkers() {
    static const auto list = nfcList(kedited);
    return list;
}
// An ordered list, built with nfcList.
const std::vector<std::string>& encryptionNoticePrefixes() {
    static const auto list = nfcList(kenc);
    return list;
}

namespace {
// Longest stored phrase in bytes: longer texts are never looked up.
std::size_t longest(const std::unordered_set<std::string>& set) {
    // Measures the stored NFC forms, so the cutoff in inSet is tied to what a lookup can actually
    // match.
    std::size_t n = 0;
    for (const auto& s : set) n = std::max(n, s.size());
    return n;
}
// Tries the text as given first, which is enough when the caller already passes NFC text. Only
// non-ASCII text pays for an NFC pass and a second lookup. With limit 40, any text over 136 bytes
// is rejected without hashing.
bool inSet(const std::unordered_set<std::string>& set, std::size_t limit, std::string_view text) {
    // NFC can at most triple a text; a longer text than that cannot be a phrase.
    if (text.size() > 3 * limit + 16) return false;
    if (set.count(std::string(text))) return true;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return set.count(platform::text::nfc(text)) > 0;
    return false;  // ASCII text is its own normal form
}
}  // namespace

// The limit is worked out once per set, on the first call.
bool isDeletedPhrase(std::string_view lowered) {
    static const std::size_t limit = longest(deletedPhrases());
    return inSet(deletedPhrases(), limit, lowered);
}
bool isMediaOmittedPhrase(std::string_view lowered) {
    static const std::size_t limit = longest(mediaOmittedPhrases());
    return inSet(mediaOmittedPhrases(), limit, lowered);
}
bool isFileAttachedLabel(std::string_view lowered) {
    static const std::size_t limit = longest(fileAttachedLabels());
    return inSet(fileAttachedLabels(), limit, lowered);
}

}  // namespace courtleaf::WhatsAppStrings

namespace courtleaf::WhatsAppExportParser {

// Returns a year and the calendar to read it in. An explicit calendar choice only adds a base to
// one- or two-digit years, and digits < 3 counts as short.
ResolvedYear resolveYear(std::int64_t year, int digits, WhatsAppCalendarChoice calendar, std::uint8_t era,
                         bool twoDigitBuddhist) {
    const bool isShort = digits < 3;
    switch (calendar) {
        // "24" gives 2024; a four-digit year is kept as written.
        case WhatsAppCalendarChoice::gregorian: return {year + (isShort ? 2000 : 0), CalendarKind::gregorian};
        // Buddhist years are turned into Gregorian ones: "2567" gives 2024, and "67" gives 67 +
        // 2500 - 543 = 2024.
        case WhatsAppCalendarChoice::buddhist: return {year + (isShort ? 2500 : 0) - 543, CalendarKind::gregorian};
        // "45" gives Islamic year 1445.
        case WhatsAppCalendarChoice::hijri: return {year + (isShort ? 1400 : 0), CalendarKind::islamic};
        // "02" gives Persian year 1302.
        case WhatsAppCalendarChoice::persian: return {year + (isShort ? 1300 : 0), CalendarKind::persian};
        case WhatsAppCalendarChoice::automatic: break;
    }
    // With an era byte the year counts from a base chosen by that byte, and any other non-zero
    // byte uses 1867. For example, era 'R' and year 6 give 2024.
    if (era != 0) {
        std::int64_t base = 1867;
        switch (era) {
            case 'H': base = 1988; break;
            case 'R': base = 2018; break;
            case 'S': base = 1925; break;
            case 'T': base = 1911; break;
            default: break;
        }
        return {year + base, CalendarKind::gregorian};
    }
    // With no era, a short year is taken as 2000 + year. When twoDigitBuddhist is set, 52 and up
    // get 1957 instead: 67 gives 2024, while 51 gives 2051.
    if (isShort) return {year + ((twoDigitBuddhist && year >= 52) ? 1957 : 2000), CalendarKind::gregorian};
    // Long years are guessed by range: 2501–2699 are read as Buddhist (2567 gives 2024), 1368–1409
    // as Persian, and 1410–1500 as Islamic. Anything else stays Gregorian.
    if (year >= 2501 && year <= 2699) return {year - 543, CalendarKind::gregorian};
    if (year >= 1368 && year <= 1409) return {year, CalendarKind::persian};
    if (year >= 1410 && year <= 1500) return {year, CalendarKind::islamic};
    return {year, CalendarKind::gregorian};
}

// Built from kext on first call.
const std::unordered_set<std::string>& attachmentExtensions() {
    static const auto set = nfcSet(kext);
    return set;
}

}  // namespace courtleaf::WhatsAppExportParser

namespace courtleaf::WhatsAppStrings {

namespace {

// Which characters answer `holdsNoPhraseCharacter`: those of no phrase that
// lower case leaves alone and that are NFC-inert (neither they nor their
// neighbours change under normalisation). A character of the first plane is
// worked out the first time it is asked about (by any thread: each answer is
// one atomic byte, 0 while not asked yet).
class PhraseCharacters {
public:
    // Gathers every scalar of the deleted and media-omitted phrases. If ICU cannot give the NFC
    // instance, nfc_ stays null; compute then always answers false, and holdsNoPhraseCharacter
    // never rules a text out.
    PhraseCharacters() {
        for (const auto* set : {&deletedPhrases(), &mediaOmittedPhrases()})
            for (const auto& phrase : *set)
                for (std::size_t i = 0; i < phrase.size();) inPhrases_.insert(platform::text::scalarAt(phrase, i));
        UErrorCode status = U_ZERO_ERROR;
        nfc_ = icu::Normalizer2::getNFCInstance(status);
        if (U_FAILURE(status)) nfc_ = nullptr;
    }
    // Cache bytes for BMP characters: 0 means not asked yet, 1 means excluded, 2 means not
    // excluded. Characters above the BMP are computed on every call and not cached.
    bool excludes(char32_t c) const {
        if (c >= bmp_.size()) return compute(c);
        // compute depends only on c and on state fixed in the constructor. Threads that race can
        // only store the same byte, so relaxed ordering is used.
        std::uint8_t answer = bmp_[c].load(std::memory_order_relaxed);
        if (answer == 0) {
            answer = compute(c) ? 1 : 2;
            bmp_[c].store(answer, std::memory_order_relaxed);
        }
        return answer == 1;
    }

private:
    // A character counts as excluded only if no phrase holds it, NFC leaves it and its neighbours
    // alone, and lowercasing leaves it unchanged. Only then does it survive into the normalised
    // text, so its presence rules out every phrase. For example, '7' qualifies, while 'Z' does not
    // because it changes when lowercased.
    bool compute(char32_t c) const {
        // '.', space and angle brackets are always treated as possible phrase characters, whatever
        // the sets hold. Surrogates and values past U+10FFFF are never excluded.
        if (!nfc_ || c == '.' || c == ' ' || c == '<' || c == '>' || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            return false;
        const auto u = static_cast<UChar32>(c);
        return !inPhrases_.count(c) && nfc_->isInert(u) && !u_hasBinaryProperty(u, UCHAR_CHANGES_WHEN_LOWERCASED);
    }
    std::unordered_set<char32_t> inPhrases_;
    const icu::Normalizer2* nfc_ = nullptr;
    // One atomic byte for each BMP code point, zeroed by {} so every entry starts as "not asked
    // yet".
    mutable std::array<std::atomic<std::uint8_t>, 0x10000> bmp_{};
};

}  // namespace

// Returns true when any scalar is excluded. Such a text, even after lowercasing and NFC, cannot
// equal a deleted or media-omitted phrase. Empty text gives false.
bool holdsNoPhraseCharacter(std::string_view text) {
    // Built on the first call. Its constructor calls deletedPhrases and mediaOmittedPhrases, so
    // those sets are built first.
    static const PhraseCharacters characters;
    for (std::size_t i = 0; i < text.size();)
        if (characters.excludes(platform::text::scalarAt(text, i))) return true;
    return false;
}

}  // namespace courtleaf::WhatsAppStrings
