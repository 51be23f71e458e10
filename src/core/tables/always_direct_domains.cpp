#include "core/tables.h"

namespace korvante::core {

// Russian sites that block or degrade visitors from foreign addresses, and services that must see the
// user's own address (banks, payments). Each entry also matches all of its subdomains.
const std::vector<std::string>& alwaysDirectDomains() {
    static const std::vector<std::string> table{
        // Country-code top-level domains: .ru, .su and .рф.
        "ru", "su", "xn--p1ai",
        // Banks and payment systems.
        "sberbank.ru", "sberbank.com", "sber.ru", "sberdevices.ru", "sbercloud.ru",
        "tbank.ru", "tinkoff.ru",
        "vtb.ru",
        "alfabank.ru",
        "gazprombank.ru",
        "nspk.ru", "mironline.ru",
        "qiwi.com",
        "yoomoney.ru",
        // Yandex: portal, content networks, cloud, short domain, film service.
        "yandex.ru", "yandex.com", "yandex.net", "yastatic.net", "yandex.cloud", "yandexcloud.net", "ya.ru",
        "kinopoisk.ru",
        // VK group: social networks, mail portal, MAX messenger and their content networks.
        "vk.com", "vk.ru", "vkontakte.ru", "userapi.com", "vk-cdn.net", "vkuser.net",
        "ok.ru", "odnoklassniki.ru", "mycdn.me",
        "mail.ru", "imgsmail.ru",
        "max.ru", "oneme.ru",
        // Marketplaces.
        "ozon.ru", "ozone.ru",
        "wildberries.ru", "wb.ru", "wbbasket.ru", "wbstatic.net",
        "avito.ru", "avito.st",
        // 2GIS, Dzen, Rutube.
        "2gis.ru", "2gis.com",
        "dzen.ru",
        "rutube.ru", "rutubelist.ru",
        // Kaspersky.
        "kaspersky.ru", "kaspersky.com",
    };
    return table;
}

}  // namespace korvante::core
