// The method table of the authentication of peers, and the helpers the
// framework and the methods share: attributes, service headers and their
// entries in the exchanged lists, rule-tree nodes, bounds of peer lists and
// the masking of secrets in what is printed.
#include <cstring>
#include <algorithm>
#include <string>

#include "base/alloc.h"
#include "netsvc/auth_impl.h"
#include "stream/stream.h"
#include "stream/url.h"
#include "text/convert.h"
#include "zu/builtin_kit.h"
#include "zu/printer.h"

const AUTH_TABLE att[] = {
    {AUTH_TYPE_FIX_USER_PASSWD, "fix-user-passwd", 1, 1, fup_new_auth_service, fup_parse_info,
     fup_free_auth_service, fup_server_send_sexp, fup_client_recv_sexp, fup_authentification, nullptr,
     fup_new_auth_result, fup_free_auth_result, fup_send_result_info, fup_recv_result_info,
     fup_set_authentification_result, nullptr, fup_get_result_members},
    {AUTH_TYPE_LOCALHOST_ROOT, "localhost-root", 1, 1, lr_new_auth_service, lr_parse_info, lr_free_auth_service,
     lr_server_send_sexp, lr_client_recv_sexp, lr_authentification, lr_gc_service, lr_new_auth_result,
     lr_free_auth_result, lr_send_result_info, lr_recv_result_info, lr_set_authentification_result,
     lr_client_transaction, lr_get_result_members},
    {AUTH_TYPE_END, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr},
};

const AUTH_TABLE* at_tbl(int type) {
  for (const AUTH_TABLE* t = att; t->type != AUTH_TYPE_END; ++t)
    if (t->type == type) return t;
  return nullptr;
}

const AUTH_TABLE* at_tbl_type_name(const L_CHAR* name) {
  if (!name) return nullptr;
  for (const AUTH_TABLE* t = att; t->type != AUTH_TYPE_END; ++t)
    if (zu_wcmp_ascii(name, t->name) == 0) return t;
  return nullptr;
}

// ---- texts and attributes

AuthText auth_text(const char* ascii) {
  AuthText r;
  for (; ascii && *ascii; ++ascii) r.push_back(static_cast<unsigned char>(*ascii));
  return r;
}

const L_CHAR* auth_attr(ZU_SEXP* entry, const char* name) {
  if (!is_element(entry)) return nullptr;
  return head_option(sym_field(entry->pair.car), name);
}

void auth_set_attr(ZU_SEXP* head, const char* name, const L_CHAR* value) {
  if (value) set_attribute(head, auth_text(name).c_str(), value);
}

void auth_set_attr_u32(ZU_SEXP* head, const char* name, uint32_t value) {
  set_attribute(head, auth_text(name).c_str(), auth_text(std::to_string(value).c_str()).c_str());
}

bool auth_read_u32(const L_CHAR* text, uint32_t* out) {
  if (!text || !*text) return false;
  uint64_t v = 0;
  size_t n = 0;
  for (; text[n]; ++n) {
    if (n == 10 || text[n] < '0' || text[n] > '9') return false;
    v = v * 10 + (text[n] - '0');
  }
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool auth_text_equal_ct(const L_CHAR* a, const L_CHAR* b) {
  if (!a || !b) return false;
  size_t la = l_strlen(a), lb = l_strlen(b);
  size_t n = la > lb ? la : lb;
  volatile uint64_t diff = la ^ lb;
  for (size_t i = 0; i < n; ++i) {
    L_CHAR x = i < la ? a[i] : 0, y = i < lb ? b[i] : 0;
    diff = diff | (x ^ y);
  }
  return diff == 0;
}

bool auth_text_equal(const L_CHAR* a, const L_CHAR* b) { return a && b && l_strcmp(a, b) == 0; }

void auth_free_secret(L_CHAR* text) {
  if (!text) return;
  volatile L_CHAR* p = text;
  while (*p) *p++ = 0;
  d_f_ree(text);
}

bool auth_is_named(ZU_SEXP* s, const char* name) { return is_element(s) && is_symbol_named(s->pair.car, name); }

L_CHAR* auth_service_name(const L_CHAR* name) {
  AuthText proto = auth_text("SERVICE"), db = auth_text("/");
  URL u{};
  u.proto = proto.data();
  u.server = const_cast<L_CHAR*>(get_zulisp_site());
  u.db = db.data();
  u.resource = const_cast<L_CHAR*>(name);
  return ll_copy_str(get_url_str2(&u));
}

// ---- service headers and entries

void auth_header_copy(AUTH_SERVICE_HEADER* h, const AUTH_SERVICE_HEADER* tmpl) {
  h->tbl = tmpl->tbl;
  h->service_name = ll_copy_str(tmpl->service_name);
  h->description_url = ll_copy_str(tmpl->description_url);
  h->description = ll_copy_str(tmpl->description);
  h->open_service_name = tmpl->open_service_name;
  h->open_service_type = tmpl->open_service_type;
}

void auth_header_free(AUTH_SERVICE_HEADER* h) {
  d_f_ree(h->service_name);
  d_f_ree(h->description_url);
  d_f_ree(h->description);
}

AUTH_SERVICE_HEADER auth_header_of_entry(const AUTH_TABLE* tbl, ZU_SEXP* entry) {
  AUTH_SERVICE_HEADER h{};
  h.tbl = tbl;
  h.service_name = const_cast<L_CHAR*>(auth_attr(entry, "name"));
  h.description = const_cast<L_CHAR*>(auth_attr(entry, "description"));
  h.description_url = const_cast<L_CHAR*>(auth_attr(entry, "description-url"));
  h.open_service_name = tbl->default_open_service_name;
  h.open_service_type = tbl->default_open_service_type;
  return h;
}

ZU_SEXP* auth_service_entry(const AUTH_SERVICE_HEADER* h) {
  ZU_SEXP* head = get_symbol_ascii("service");
  // Attributes go in front: the last added prints first.
  auth_set_attr(head, "description-url", h->description_url);
  auth_set_attr(head, "description", h->description);
  if (h->open_service_type) auth_set_attr(head, "type", auth_text(h->tbl->name).c_str());
  if (h->open_service_name) auth_set_attr(head, "name", h->service_name);
  return list(head);
}

ZU_SEXP* auth_result_entry(const AUTH_RESULT_HEADER* r) {
  ZU_SEXP* entry = auth_service_entry(r->service);
  auth_set_attr_u32(entry->pair.car, "status", static_cast<uint32_t>(r->status));
  return entry;
}

AUTH_SERVICE_HEADER* auth_find_service(AUTH_SERVICE_LIST* list, const AUTH_TABLE* tbl, const L_CHAR* name) {
  for (AUTH_SERVICE_LIST* p = list; p; p = p->next) {
    AUTH_SERVICE_HEADER* s = p->service;
    if (s && s->tbl == tbl && (!name || auth_text_equal(s->service_name, name))) return s;
  }
  return nullptr;
}

AUTH_SERVICE_HEADER* auth_entry_service(AUTH_SET_SERVER* set, const AUTH_TABLE* tbl, ZU_SEXP* entry, bool* owned) {
  *owned = false;
  if (set) return auth_find_service(set->auth_service_list, tbl, auth_attr(entry, "name"));
  AUTH_SERVICE_HEADER tmpl = auth_header_of_entry(tbl, entry);
  // Made from the header alone: whatever else the entry carries (a
  // result's user and password) stays out of the service.
  AUTH_SERVICE_HEADER* s = tbl->parse_info(&tmpl, entry, nullptr);
  *owned = s != nullptr;
  return s;
}

void auth_free_results(AUTH_RESULT_HEADER* r, int free_service) {
  while (r) {
    AUTH_RESULT_HEADER* next = r->next;
    r->service->tbl->free_auth_result(r, free_service);
    r = next;
  }
}

// ---- lists

AUTH_SERVICE_LIST* auth_list_node(AUTH_SERVICE_HEADER* service, AUTH_SERVICE_LIST* sub, int type) {
  auto* n = static_cast<AUTH_SERVICE_LIST*>(d_calloc(sizeof(AUTH_SERVICE_LIST), 1));
  n->service = service;
  n->list = sub;
  n->type = type;
  return n;
}

AUTH_SERVICE_LIST* auth_copy_list(const AUTH_SERVICE_LIST* list, AUTH_SERVICE_LIST* current) {
  AUTH_SERVICE_LIST* head = nullptr;
  AUTH_SERVICE_LIST** tail = &head;
  for (const AUTH_SERVICE_LIST* p = list; p; p = p->next) {
    AUTH_SERVICE_HEADER* s = p->service;
    if (AUTH_SERVICE_HEADER* now = s ? auth_find_service(current, s->tbl, s->service_name) : nullptr) s = now;
    *tail = auth_list_node(s, auth_copy_list(p->list, current), p->type);
    tail = &(*tail)->next;
  }
  return head;
}

void free_auth_service_list(AUTH_SERVICE_LIST* list) {
  while (list) {
    AUTH_SERVICE_LIST* next = list->next;
    free_auth_service_list(list->list);
    d_f_ree(list);
    list = next;
  }
}

namespace {

bool is_chain(ZU_SEXP* s) { return auth_is_named(s, "service-list") || auth_is_named(s, "result-list"); }

bool within(ZU_SEXP* chain, int depth, int* entries) {
  if (depth > AUTH_LIST_MAX_DEPTH) return false;
  for (ZU_SEXP* p = chain->pair.cdr; get_type(p) == ZU_TYPE_LIST; p = p->pair.cdr) {
    if (++*entries > AUTH_LIST_MAX_ENTRIES) return false;
    if (is_chain(p->pair.car) && !within(p->pair.car, depth + 1, entries)) return false;
  }
  return true;
}

}  // namespace

bool auth_list_within_bounds(ZU_SEXP* list) {
  int entries = 0;
  return is_chain(list) && within(list, 1, &entries);
}

int auth_chain_type(ZU_SEXP* list) {
  const L_CHAR* t = auth_attr(list, "type");
  if (!t || zu_wcmp_ascii(t, "and") == 0) return AUTH_CHAIN_AND;
  if (zu_wcmp_ascii(t, "or") == 0) return AUTH_CHAIN_OR;
  if (zu_wcmp_ascii(t, "none") == 0) return AUTH_CHAIN_NONE;
  return -1;
}

const char* auth_chain_name(int type) {
  return type == AUTH_CHAIN_AND ? "and" : type == AUTH_CHAIN_OR ? "or" : "none";
}

// ---- traces

std::string auth_mask_secrets(std::string text) {
  static const std::string kPasswd = "passwd=\"";
  // passwd="...": the quoted value, escapes included.
  for (size_t at = text.find(kPasswd); at != std::string::npos; at = text.find(kPasswd, at)) {
    size_t from = at + kPasswd.size(), end = from;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    text.replace(from, std::min(end, text.size()) - from, "****");
    at = from + 4;
  }
  // scheme://user:password@host
  for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    size_t from = at + 3, end = from, colon = std::string::npos;
    while (end < text.size() && !std::strchr("/@\" \t\r\n", text[end])) {
      if (text[end] == ':' && colon == std::string::npos) colon = end;
      ++end;
    }
    if (end < text.size() && text[end] == '@' && colon != std::string::npos)
      text.replace(colon + 1, end - colon - 1, "****");
  }
  return text;
}

void auth_print_error(ZU_SEXP* err) {
  STREAM* st = s_open_string_write(utf8_cm);
  print_sexp(st, err, 0);
  std::string text = auth_mask_secrets(s_get_string(st));
  d_s_close(st);
  ss_printf("%s\n", text.c_str());
  s_flush(s_stderr);
}
