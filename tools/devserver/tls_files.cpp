#include "tls_files.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>

namespace palomir::devserver {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

std::unique_ptr<BIO, BioFree> memory_bio(std::string_view text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// No prompt: a key behind a passphrase cannot be read by a service.
int no_passphrase(char*, int, int, void*) { return -1; }

std::string ip_text(const ASN1_OCTET_STRING* ip) {
  const unsigned char* b = ASN1_STRING_get0_data(ip);
  const int n = ASN1_STRING_length(ip);
  if (n == 4) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
  }
  if (n != 16) return {};
  // Written as Qt and the Host header's bracketed form would: lower-case hex groups, zero runs compressed.
  char text[64];
  std::string out = "[";
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && b[2 * j] == 0 && b[2 * j + 1] == 0) ++j;
    if (j - i > best_len && j - i > 1) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (out.size() > 1 && out.back() != ':') out += ":";
    std::snprintf(text, sizeof text, "%x", (b[2 * i] << 8) | b[2 * i + 1]);
    out += text;
  }
  return out + "]";
}

}  // namespace

Result<TlsPairInfo> check_tls_pair(std::string_view cert_pem, std::string_view key_pem, int64_t now_unix) {
  auto cert_bio = memory_bio(cert_pem);
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(cert_bio.get(), nullptr, no_passphrase, nullptr));
  if (!leaf) return fail("the certificate file holds no PEM certificate");
  auto key_bio = memory_bio(key_pem);
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_passphrase, nullptr));
  if (!key) return fail("the key file holds no unencrypted PEM private key");
  if (X509_check_private_key(leaf.get(), key.get()) != 1) return fail("the key does not belong to the certificate");

  time_t now = static_cast<time_t>(now_unix);
  if (X509_cmp_time(X509_get0_notBefore(leaf.get()), &now) > 0) return fail("the certificate is not valid yet");
  if (X509_cmp_time(X509_get0_notAfter(leaf.get()), &now) < 0) return fail("the certificate has expired");

  TlsPairInfo info;
  char subject[512];
  X509_NAME_oneline(X509_get_subject_name(leaf.get()), subject, sizeof subject);
  info.subject = subject;
  struct tm end {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf.get()), &end) == 1) info.not_after_unix = timegm(&end);
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    std::string text;
    if (name->type == GEN_DNS) {
      const ASN1_STRING* dns = name->d.dNSName;
      text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)), ASN1_STRING_length(dns));
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    } else if (name->type == GEN_IPADD) {
      text = ip_text(name->d.iPAddress);
    }
    if (!text.empty()) info.names.push_back(std::move(text));
  }
  return info;
}

}  // namespace palomir::devserver
