/*
 * _kestrelite_hand: the statement builders of the benchmark's "hand floor" rows, written the
 * cheapest way a careful engineer could on the limited API, with no checks and no generality.
 *
 * HandCompiler().compile_select, compile_update and compile_insert take the arguments of
 * QueryCompiler's methods of the same names, by position or keyword and through the calling
 * convention the module picks on the running interpreter, read the UTF-8 of every str they
 * write through the limited API, write the statement into one stack buffer and return what
 * the module returns: a new str, and for a select a tuple of it and a new list holding the
 * condition values themselves. That is all they do. They take the shapes the benchmark
 * passes as given (exact lists of exact strs or of exact tuples, exact ints or None for the
 * paging numbers, ASCII join types and directions), write numbered placeholders and
 * INSERT's RETURNING clause for a dialect spelled exactly "postgres" and "?" for any other,
 * and never read a condition value's text. An argument of another shape ends the call with
 * the interpreter's own error (a SystemError where a list or tuple was expected), or with a
 * statement the module would not write.
 *
 * Built against the limited API of 3.9: one .abi3.so serves every interpreter from 3.9 on.
 */
#define _GNU_SOURCE 1
#define Py_LIMITED_API 0x03090000
#include <Python.h>

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

/* The vector convention joined the stable ABI in 3.10; the 3.9 headers do not name it. */
#define HAND_METH_FASTCALL 0x0080

typedef PyObject *(*VectorMethod)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
typedef const char *(*AsUtf8AndSize)(PyObject *, Py_ssize_t *);

/* The interpreter lends a str's UTF-8 from 3.10 (not declared by the 3.9 headers); on 3.9
 * it stays NULL and the text is read from a bytes copy. */
static AsUtf8AndSize as_utf8;

/* ---- writing ----------------------------------------------------------------------------- */

#define HAND_INLINE static inline __attribute__((always_inline))

/* Statements are written into one stack buffer. Only the caller's strs have sizes not known
 * here, so only they are checked against its end: each leaves kSlack bytes free after it,
 * room for every literal, placeholder and number written before the next str (or before the
 * next check in a run of placeholders). */
enum { kBufferSize = 2048, kSlack = 96 };

#define PUT_LITERAL(text) (memcpy(at, (text), sizeof(text) - 1), at += sizeof(text) - 1)

/* The UTF-8 of str `s`, or NULL with an exception (also when `s` is NULL: the lookup that
 * gave it has set one). On 3.9 *owner receives the bytes copy that holds it, for the caller
 * to release. */
HAND_INLINE const char *text_of(PyObject *s, Py_ssize_t *size, PyObject **owner) {
  *owner = NULL;
  if (!s) return NULL;
  if (as_utf8) return as_utf8(s, size);
  PyObject *bytes = PyUnicode_AsUTF8String(s);
  if (!bytes) return NULL;
  *owner = bytes;
  *size = PyBytes_Size(bytes);
  return PyBytes_AsString(bytes);
}

/* Appends the text of str `s` at `at` and returns the new end, or NULL with an exception.
 * ASCII letters are upper-cased when `upper` is set. */
HAND_INLINE char *put_str(char *at, const char *end, PyObject *s, int upper) {
  PyObject *owner;
  Py_ssize_t size = 0;
  const char *data = text_of(s, &size, &owner);
  if (!data) return NULL;
  if (size > end - at - kSlack) {
    Py_XDECREF(owner);
    PyErr_SetString(PyExc_OverflowError, "statement longer than the hand-written buffer");
    return NULL;
  }
  if (upper) {
    for (Py_ssize_t i = 0; i < size; ++i)
      at[i] = data[i] >= 'a' && data[i] <= 'z' ? (char)(data[i] - 'a' + 'A') : data[i];
  } else {
    memcpy(at, data, (size_t)size);
  }
  Py_XDECREF(owner);
  return at + size;
}

HAND_INLINE char *put_number(char *at, unsigned long long v) {
  if (v < 10) {
    *at++ = (char)('0' + v);
    return at;
  }
  char digits[20];
  int n = 0;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *at++ = digits[--n];
  return at;
}

HAND_INLINE char *put_placeholder(char *at, int numbered, unsigned long long index) {
  if (!numbered) {
    *at++ = '?';
    return at;
  }
  *at++ = '$';
  return put_number(at, index);
}

/* 1 when the dialect is spelled exactly "postgres", 0 when not (or absent), -1 on an error. */
HAND_INLINE int numbered_dialect(PyObject *dialect) {
  if (!dialect) return 0;
  PyObject *owner;
  Py_ssize_t size = 0;
  const char *data = text_of(dialect, &size, &owner);
  if (!data) return -1;
  const int numbered = size == 8 && memcmp(data, "postgres", 8) == 0;
  Py_XDECREF(owner);
  return numbered;
}

/* ---- the three builders -------------------------------------------------------------------- */

/* The values of a call in parameter order, NULL where a parameter was not given. */
enum { kMaxParams = 8 };
typedef PyObject *Slots[kMaxParams];

/* Appends str `s`, or leaves the builder through its `fail` label. */
#define PUT_STR(s, upper)                                 \
  do {                                                    \
    if (!(at = put_str(at, end, (s), (upper)))) goto fail; \
  } while (0)

static PyObject *build_select(Slots a) {
  /* table, columns, wheres, joins, order_by, limit, offset, dialect */
  const int has_limit = a[5] && a[5] != Py_None;
  const int has_offset = a[6] && a[6] != Py_None;
  const unsigned long long limit = has_limit ? PyLong_AsUnsignedLongLong(a[5]) : 0;
  const unsigned long long offset = has_offset ? PyLong_AsUnsignedLongLong(a[6]) : 0;
  if ((limit == (unsigned long long)-1 || offset == (unsigned long long)-1) && PyErr_Occurred())
    return NULL;
  const int numbered = numbered_dialect(a[7]);
  if (numbered < 0) return NULL;
  const Py_ssize_t n_wheres = PyList_Size(a[2]);
  PyObject *values = PyList_New(n_wheres);
  if (!values) return NULL;

  char buffer[kBufferSize];
  char *at = buffer;
  const char *end = buffer + sizeof buffer;
  PUT_LITERAL("SELECT ");
  const Py_ssize_t n_columns = PyList_Size(a[1]);
  if (n_columns == 0) PUT_LITERAL("*");
  for (Py_ssize_t i = 0; i < n_columns; ++i) {
    if (i) PUT_LITERAL(", ");
    PUT_STR(PyList_GetItem(a[1], i), 0);
  }
  PUT_LITERAL(" FROM ");
  PUT_STR(a[0], 0);

  const Py_ssize_t n_joins = PyList_Size(a[3]);
  for (Py_ssize_t i = 0; i < n_joins; ++i) {
    PyObject *join = PyList_GetItem(a[3], i);
    PUT_LITERAL(" ");
    PUT_STR(PyTuple_GetItem(join, 0), 1);
    PUT_LITERAL(" JOIN ");
    PUT_STR(PyTuple_GetItem(join, 1), 0);
    PUT_LITERAL(" ON ");
    PUT_STR(PyTuple_GetItem(join, 2), 0);
  }

  if (n_wheres > 0) PUT_LITERAL(" WHERE ");
  for (Py_ssize_t k = 0; k < n_wheres; ++k) {
    PyObject *condition = PyList_GetItem(a[2], k);
    if (k) PUT_LITERAL(" AND ");
    PUT_STR(PyTuple_GetItem(condition, 0), 0);
    PUT_LITERAL(" ");
    PUT_STR(PyTuple_GetItem(condition, 1), 0);
    PUT_LITERAL(" ");
    at = put_placeholder(at, numbered, (unsigned long long)k + 1);
    PyObject *value = PyTuple_GetItem(condition, 2);
    if (!value) goto fail;
    Py_INCREF(value);
    PyList_SetItem(values, k, value);
  }

  const Py_ssize_t n_order = PyList_Size(a[4]);
  if (n_order > 0) PUT_LITERAL(" ORDER BY ");
  for (Py_ssize_t i = 0; i < n_order; ++i) {
    PyObject *term = PyList_GetItem(a[4], i);
    if (i) PUT_LITERAL(", ");
    PUT_STR(PyTuple_GetItem(term, 0), 0);
    PUT_LITERAL(" ");
    PUT_STR(PyTuple_GetItem(term, 1), 1);
  }
  if (has_limit) {
    PUT_LITERAL(" LIMIT ");
    at = put_number(at, limit);
  }
  if (has_offset) {
    PUT_LITERAL(" OFFSET ");
    at = put_number(at, offset);
  }

  PyObject *text = PyUnicode_FromStringAndSize(buffer, at - buffer);
  PyObject *pair = text ? PyTuple_New(2) : NULL;
  if (!pair) {
    Py_XDECREF(text);
    goto fail;
  }
  PyTuple_SetItem(pair, 0, text);
  PyTuple_SetItem(pair, 1, values);
  return pair;
fail:
  Py_DECREF(values);
  return NULL;
}

static PyObject *build_update(Slots a) {
  /* table, columns, pk_col, dialect */
  const int numbered = numbered_dialect(a[3]);
  if (numbered < 0) return NULL;
  char buffer[kBufferSize];
  char *at = buffer;
  const char *end = buffer + sizeof buffer;
  PUT_LITERAL("UPDATE ");
  PUT_STR(a[0], 0);
  PUT_LITERAL(" SET ");
  const Py_ssize_t n = PyList_Size(a[1]);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i) PUT_LITERAL(", ");
    PUT_STR(PyList_GetItem(a[1], i), 0);
    PUT_LITERAL(" = ");
    at = put_placeholder(at, numbered, (unsigned long long)i + 1);
  }
  PUT_LITERAL(" WHERE ");
  PUT_STR(a[2], 0);
  PUT_LITERAL(" = ");
  at = put_placeholder(at, numbered, (unsigned long long)n + 1);
  return PyUnicode_FromStringAndSize(buffer, at - buffer);
fail:
  return NULL;
}

static PyObject *build_insert(Slots a) {
  /* table, columns, dialect */
  const int numbered = numbered_dialect(a[2]);
  if (numbered < 0) return NULL;
  char buffer[kBufferSize];
  char *at = buffer;
  const char *end = buffer + sizeof buffer;
  PUT_LITERAL("INSERT INTO ");
  PUT_STR(a[0], 0);
  PUT_LITERAL(" (");
  const Py_ssize_t n = PyList_Size(a[1]);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i) PUT_LITERAL(", ");
    PUT_STR(PyList_GetItem(a[1], i), 0);
  }
  PUT_LITERAL(") VALUES (");
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (end - at < kSlack) {
      PyErr_SetString(PyExc_OverflowError, "statement longer than the hand-written buffer");
      return NULL;
    }
    if (i) PUT_LITERAL(", ");
    at = put_placeholder(at, numbered, (unsigned long long)i + 1);
  }
  PUT_LITERAL(")");
  if (numbered) PUT_LITERAL(" RETURNING *");
  return PyUnicode_FromStringAndSize(buffer, at - buffer);
fail:
  return NULL;
}

/* ---- argument matching --------------------------------------------------------------------- */

typedef struct {
  const char *params[kMaxParams];
  int count;
  int required;
  PyObject *(*build)(Slots);
  PyObject **names; /* the parameter names, interned by the init function */
} Method;

static PyObject *select_names[8], *update_names[4], *insert_names[3];
static const Method select_method = {
    {"table", "columns", "wheres", "joins", "order_by", "limit", "offset", "dialect"},
    8, 5, build_select, select_names};
static const Method update_method = {{"table", "columns", "pk_col", "dialect"}, 4, 4,
                                     build_update, update_names};
static const Method insert_method = {{"table", "columns", "dialect"}, 3, 3, build_insert,
                                     insert_names};

/* Puts a keyword argument's value in its parameter's slot. Keywords written in a call are
 * the interned names themselves, mostly in parameter order right after the positional
 * arguments: slot `guess` is tried first, then every name, then the names' texts. */
HAND_INLINE int place(const Method *m, PyObject *key, PyObject *value, Slots slots, Py_ssize_t guess) {
  if (guess < m->count && m->names[guess] == key) {
    slots[guess] = value;
    return 0;
  }
  for (int i = 0; i < m->count; ++i) {
    if (m->names[i] == key) {
      slots[i] = value;
      return 0;
    }
  }
  for (int i = 0; i < m->count; ++i) {
    if (PyUnicode_Compare(m->names[i], key) == 0) {
      slots[i] = value;
      return 0;
    }
  }
  if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "unexpected keyword argument %R", key);
  return -1;
}

HAND_INLINE PyObject *call(const Method *m, Slots slots, Py_ssize_t given) {
  if (given > m->count) {
    PyErr_SetString(PyExc_TypeError, "too many positional arguments");
    return NULL;
  }
  for (int i = 0; i < m->required; ++i) {
    if (!slots[i]) {
      PyErr_Format(PyExc_TypeError, "missing argument '%s'", m->params[i]);
      return NULL;
    }
  }
  return m->build(slots);
}

HAND_INLINE PyObject *call_vector(const Method *m, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
  /* PY_VECTORCALL_ARGUMENTS_OFFSET may be set in nargs by a vectorcall caller. */
  nargs &= ~((Py_ssize_t)1 << (8 * sizeof(Py_ssize_t) - 1));
  Slots slots = {NULL};
  for (Py_ssize_t i = 0; i < nargs && i < m->count; ++i) slots[i] = args[i];
  const Py_ssize_t n_keywords = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < n_keywords; ++k) {
    if (place(m, PyTuple_GetItem(kwnames, k), args[nargs + k], slots, nargs + k) < 0)
      return NULL;
  }
  return call(m, slots, nargs);
}

HAND_INLINE PyObject *call_tuple(const Method *m, PyObject *args, PyObject *kwargs) {
  const Py_ssize_t nargs = PyTuple_Size(args);
  Slots slots = {NULL};
  for (Py_ssize_t i = 0; i < nargs && i < m->count; ++i) slots[i] = PyTuple_GetItem(args, i);
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    for (Py_ssize_t guess = nargs; PyDict_Next(kwargs, &pos, &key, &value); ++guess) {
      if (place(m, key, value, slots, guess) < 0) return NULL;
    }
  }
  return call(m, slots, nargs);
}

#define HAND_ENTRIES(name, method)                                                         \
  static PyObject *name##_vector(PyObject *self, PyObject *const *args, Py_ssize_t nargs, \
                                 PyObject *kwnames) {                                     \
    (void)self;                                                                           \
    return call_vector(&(method), args, nargs, kwnames);                                  \
  }                                                                                       \
  static PyObject *name##_tuple(PyObject *self, PyObject *args, PyObject *kwargs) {       \
    (void)self;                                                                           \
    return call_tuple(&(method), args, kwargs);                                           \
  }

HAND_ENTRIES(select, select_method)
HAND_ENTRIES(update, update_method)
HAND_ENTRIES(insert, insert_method)

/* ---- module --------------------------------------------------------------------------------- */

/* Entries and flags are filled in by the init function, once the version is known. */
static PyMethodDef hand_methods[] = {
    {"compile_select", NULL, 0,
     "compile_select($self, table, columns, wheres, joins, order_by, limit=None, offset=None, "
     "dialect=\"sqlite\")\n--\n\nThe benchmark's SELECT, written by hand."},
    {"compile_update", NULL, 0,
     "compile_update($self, table, columns, pk_col, dialect)\n--\n\nThe benchmark's UPDATE, "
     "written by hand."},
    {"compile_insert", NULL, 0,
     "compile_insert($self, table, columns, dialect)\n--\n\nThe benchmark's INSERT, written "
     "by hand."},
    {NULL, NULL, 0, NULL},
};

static PyType_Slot hand_slots[] = {
    {Py_tp_doc, (void *)"HandCompiler()\n--\n\n"},
    {Py_tp_new, (void *)PyType_GenericNew},
    {Py_tp_methods, hand_methods},
    {0, NULL},
};

static PyType_Spec hand_spec = {
    "_kestrelite_hand.HandCompiler", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, hand_slots,
};

static struct PyModuleDef hand_module = {
    PyModuleDef_HEAD_INIT, "_kestrelite_hand", "", -1, NULL, NULL, NULL, NULL, NULL,
};

static int intern_names(const Method *m) {
  for (int i = 0; i < m->count; ++i) {
    if (!m->names[i] && !(m->names[i] = PyUnicode_InternFromString(m->params[i]))) return -1;
  }
  return 0;
}

PyMODINIT_FUNC PyInit__kestrelite_hand(void) {
  int major = 0, minor = 0;
  if (sscanf(Py_GetVersion(), "%d.%d", &major, &minor) != 2 || major != 3) {
    PyErr_SetString(PyExc_ImportError, "unrecognised interpreter version");
    return NULL;
  }
  if (minor >= 10) {
    as_utf8 = (AsUtf8AndSize)dlsym(RTLD_DEFAULT, "PyUnicode_AsUTF8AndSize");
    if (!as_utf8) {
      PyErr_SetString(PyExc_ImportError, "PyUnicode_AsUTF8AndSize not found");
      return NULL;
    }
    hand_methods[0].ml_meth = (PyCFunction)(void (*)(void))(VectorMethod)select_vector;
    hand_methods[1].ml_meth = (PyCFunction)(void (*)(void))(VectorMethod)update_vector;
    hand_methods[2].ml_meth = (PyCFunction)(void (*)(void))(VectorMethod)insert_vector;
    for (int i = 0; i < 3; ++i) hand_methods[i].ml_flags = HAND_METH_FASTCALL | METH_KEYWORDS;
  } else {
    hand_methods[0].ml_meth = (PyCFunction)(void (*)(void))select_tuple;
    hand_methods[1].ml_meth = (PyCFunction)(void (*)(void))update_tuple;
    hand_methods[2].ml_meth = (PyCFunction)(void (*)(void))insert_tuple;
    for (int i = 0; i < 3; ++i) hand_methods[i].ml_flags = METH_VARARGS | METH_KEYWORDS;
  }
  if (intern_names(&select_method) < 0 || intern_names(&update_method) < 0 ||
      intern_names(&insert_method) < 0)
    return NULL;
  PyObject *module = PyModule_Create(&hand_module);
  if (!module) return NULL;
  PyObject *type = PyType_FromSpec(&hand_spec);
  if (!type || PyModule_AddObject(module, "HandCompiler", type) < 0) {
    Py_XDECREF(type);
    Py_DECREF(module);
    return NULL;
  }
  return module;
}
