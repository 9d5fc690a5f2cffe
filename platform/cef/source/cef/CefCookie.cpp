#include <cef/CefCookie.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace {

std::atomic<bool> sTimeConversionsFail{false};

constexpr int kMinYear = 1601;
constexpr int kMaxYear = 30827;
constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

// 1601-01-01 in days since 1970-01-01.
const int64_t kBaseEpochDays = daysFromCivil(1601, 1, 1);

bool validFields(const cef_time_t& t) {
    if (t.year < kMinYear || t.year > kMaxYear || t.month < 1 || t.month > 12 || t.day_of_month < 1 || t.hour < 0 ||
        t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59 || t.millisecond < 0 ||
        t.millisecond > 999) {
        return false;
    }
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
    return t.day_of_month <= kDays[t.month - 1] + (t.month == 2 && leap ? 1 : 0);
}

// Seconds since 1970 of valid fields.
int64_t unixSeconds(const cef_time_t& t) {
    return daysFromCivil(t.year, t.month, t.day_of_month) * kSecondsPerDay + t.hour * 3600 + t.minute * 60 + t.second;
}

bool fieldsFromUnix(int64_t seconds, int millisecond, cef_time_t& out) {
    int64_t days = seconds / kSecondsPerDay;
    int64_t rest = seconds % kSecondsPerDay;
    if (rest < 0) {
        rest += kSecondsPerDay;
        --days;
    }
    int64_t year = 0;
    int month = 0;
    int day = 0;
    civilFromDays(days, year, month, day);
    if (year < kMinYear || year > kMaxYear) return false;
    out.year = static_cast<int>(year);
    out.month = month;
    out.day_of_month = day;
    out.day_of_week = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
    out.hour = static_cast<int>(rest / 3600);
    out.minute = static_cast<int>(rest / 60 % 60);
    out.second = static_cast<int>(rest % 60);
    out.millisecond = millisecond;
    return true;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

// The cookie's domain matches the host: equal, or the host ends in "." and the domain.
bool domainMatches(const std::string& cookieDomain, const std::string& host) {
    std::string domain = lower(cookieDomain);
    if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
    if (domain == host) return true;
    return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

int cef_time_from_timet(time_t time, cef_time_t* cefTime) {
    if (cefTime == nullptr || sTimeConversionsFail.load()) return 0;
    cef_time_t out;
    if (!fieldsFromUnix(static_cast<int64_t>(time), 0, out)) return 0;
    *cefTime = out;
    return 1;
}

int cef_time_to_timet(const cef_time_t* cefTime, time_t* time) {
    if (cefTime == nullptr || time == nullptr || sTimeConversionsFail.load() || !validFields(*cefTime)) return 0;
    *time = static_cast<time_t>(unixSeconds(*cefTime));
    return 1;
}

int cef_time_to_basetime(const cef_time_t* from, cef_basetime_t* to) {
    if (from == nullptr || to == nullptr || sTimeConversionsFail.load() || !validFields(*from)) return 0;
    const int64_t seconds = unixSeconds(*from) - kBaseEpochDays * kSecondsPerDay;
    to->val = seconds * kMicrosPerSecond + from->millisecond * 1000;
    return 1;
}

int cef_time_from_basetime(const cef_basetime_t from, cef_time_t* to) {
    if (to == nullptr || sTimeConversionsFail.load() || from.val < 0) return 0;
    const int64_t seconds = from.val / kMicrosPerSecond + kBaseEpochDays * kSecondsPerDay;
    const int millisecond = static_cast<int>(from.val % kMicrosPerSecond / 1000);
    cef_time_t out;
    if (!fieldsFromUnix(seconds, millisecond, out)) return 0;
    *to = out;
    return 1;
}

bool CefCookieManager::SetCookie(const CefString& url, const CefCookie& cookie,
                                 CefRefPtr<CefSetCookieCallback> callback) {
    {
        std::lock_guard lock(mMutex);
        mSetRequests.push_back({url.ToString(), cookie});
    }
    const std::string host = cefstandin::urlHost(url.ToString());
    if (host.empty() || cookie.name.empty()) return false;
    CefCookie stored = cookie;
    if (stored.domain.empty()) stored.domain = host;
    {
        std::lock_guard lock(mMutex);
        std::erase_if(mCookies, [&](const CefCookie& c) {
            return c.name == stored.name && lower(c.domain.ToString()) == lower(stored.domain.ToString()) &&
                   c.path == stored.path;
        });
        mCookies.push_back(stored);
    }
    if (callback) cefstandin::postUiTask([callback] { callback->OnComplete(true); });
    return true;
}

bool CefCookieManager::DeleteCookies(const CefString& url, const CefString& cookieName,
                                     CefRefPtr<CefDeleteCookiesCallback> callback) {
    const std::string urlText = url.ToString();
    const std::string host = cefstandin::urlHost(urlText);
    if (!urlText.empty() && host.empty()) return false;
    int deleted = 0;
    {
        std::lock_guard lock(mMutex);
        deleted = static_cast<int>(std::erase_if(mCookies, [&](const CefCookie& c) {
            return (cookieName.empty() || c.name == cookieName) &&
                   (host.empty() || domainMatches(c.domain.ToString(), host));
        }));
    }
    if (callback) cefstandin::postUiTask([callback, deleted] { callback->OnComplete(deleted); });
    return true;
}

bool CefCookieManager::VisitAllCookies(CefRefPtr<CefCookieVisitor> visitor) {
    if (!visitor) return false;
    CefRefPtr<CefCookieManager> self(this);
    cefstandin::postUiTask([self, visitor]() mutable {
        const std::vector<CefCookie> snapshot = self->cookies();
        const int total = static_cast<int>(snapshot.size());
        for (int i = 0; i < total; ++i) {
            bool remove = false;
            const bool more = visitor->Visit(snapshot[static_cast<size_t>(i)], i, total, remove);
            if (remove) {
                std::lock_guard lock(self->mMutex);
                const CefCookie& c = snapshot[static_cast<size_t>(i)];
                std::erase_if(self->mCookies, [&](const CefCookie& s) {
                    return s.name == c.name && s.domain == c.domain && s.path == c.path;
                });
            }
            if (!more) break;
        }
        visitor = nullptr;  // released here, on the UI thread, as the browser does
    });
    return true;
}

bool CefCookieManager::FlushStore(CefRefPtr<CefCompletionCallback> callback) {
    {
        std::lock_guard lock(mMutex);
        ++mFlushes;
    }
    if (callback) cefstandin::postUiTask([callback] { callback->OnComplete(); });
    return true;
}

std::vector<CefCookie> CefCookieManager::cookies() {
    std::lock_guard lock(mMutex);
    return mCookies;
}

std::vector<CefCookieManager::SetRequest> CefCookieManager::setRequests() {
    std::lock_guard lock(mMutex);
    return mSetRequests;
}

int CefCookieManager::flushes() {
    std::lock_guard lock(mMutex);
    return mFlushes;
}

namespace cefstandin {

void setTimeConversionsFail(bool fail) { sTimeConversionsFail = fail; }

std::string urlHost(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos || scheme == 0) return {};
    const size_t start = scheme + 3;
    const size_t end = url.find_first_of(":/?#", start);
    return lower(url.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

}  // namespace cefstandin
