/*
 * Holds the standard-library module list as one string literal instead of a container, so nothing
 * has to be built at startup. The validator splits the literal at line feeds into a hash set. Each
 * entry is a top-level name without dots, private modules with a leading underscore included, so
 * lookups must use the first segment of an import path.
 */
#include "firewall/stdlib_modules.hpp"

namespace kolma::firewall {

// Every name, the last one included, ends with a line feed, so a parser that cuts at each '\n'
// never meets a partial final entry; a new name must keep that ending. The entries are in byte
// order, with underscored names first, but the set the parser builds does not depend on that
// order. Matching is case-sensitive, so "cProfile" matches only that spelling, and a duplicate
// entry would just collapse in the set.
const std::string_view kStdlibModules =
    "__future__\n_abc\n_aix_support\n_ast\n_asyncio\n_bisect\n_blake2\n_bz2\n_codecs\n_codecs_cn\n_codecs_hk\n"
    "_codecs_iso2022\n_codecs_jp\n_codecs_kr\n_codecs_tw\n_collections\n_collections_abc\n_compat_pickle\n"
    "_compression\n_contextvars\n_crypt\n_csv\n_ctypes\n_curses\n_curses_panel\n_datetime\n_dbm\n_decimal\n"
    "_elementtree\n_frozen_importlib\n_frozen_importlib_external\n_functools\n_gdbm\n_hashlib\n_heapq\n_imp\n"
    "_io\n_json\n_locale\n_lsprof\n_lzma\n_markupbase\n_md5\n_msi\n_multibytecodec\n_multiprocessing\n_opcode\n"
    "_operator\n_osx_support\n_overlapped\n_pickle\n_posixshmem\n_posixsubprocess\n_py_abc\n_pydatetime\n"
    "_pydecimal\n_pyio\n_pylong\n_queue\n_random\n_scproxy\n_sha1\n_sha2\n_sha3\n_signal\n_sitebuiltins\n"
    "_socket\n_sqlite3\n_sre\n_ssl\n_stat\n_statistics\n_string\n_strptime\n_struct\n_symtable\n_thread\n"
    "_threading_local\n_tkinter\n_tokenize\n_tracemalloc\n_typing\n_uuid\n_warnings\n_weakref\n_weakrefset\n"
    "_winapi\n_zoneinfo\nabc\naifc\nantigravity\nargparse\narray\nast\nasyncio\natexit\naudioop\nbase64\nbdb\n"
    "binascii\nbisect\nbuiltins\nbz2\ncProfile\ncalendar\ncgi\ncgitb\nchunk\ncmath\ncmd\ncode\ncodecs\ncodeop\n"
    "collections\ncolorsys\ncompileall\nconcurrent\nconfigparser\ncontextlib\ncontextvars\ncopy\ncopyreg\n"
    "crypt\ncsv\nctypes\ncurses\ndataclasses\ndatetime\ndbm\ndecimal\ndifflib\ndis\ndoctest\nemail\nencodings\n"
    "ensurepip\nenum\nerrno\nfaulthandler\nfcntl\nfilecmp\nfileinput\nfnmatch\nfractions\nftplib\nfunctools\n"
    "gc\ngenericpath\ngetopt\ngetpass\ngettext\nglob\ngraphlib\ngrp\ngzip\nhashlib\nheapq\nhmac\nhtml\nhttp\n"
    "idlelib\nimaplib\nimghdr\nimportlib\ninspect\nio\nipaddress\nitertools\njson\nkeyword\nlib2to3\nlinecache\n"
    "locale\nlogging\nlzma\nmailbox\nmailcap\nmarshal\nmath\nmimetypes\nmmap\nmodulefinder\nmsilib\nmsvcrt\n"
    "multiprocessing\nnetrc\nnis\nnntplib\nnt\nntpath\nnturl2path\nnumbers\nopcode\noperator\noptparse\nos\n"
    "ossaudiodev\npathlib\npdb\npickle\npickletools\npipes\npkgutil\nplatform\nplistlib\npoplib\nposix\n"
    "posixpath\npprint\nprofile\npstats\npty\npwd\npy_compile\npyclbr\npydoc\npydoc_data\npyexpat\nqueue\n"
    "quopri\nrandom\nre\nreadline\nreprlib\nresource\nrlcompleter\nrunpy\nsched\nsecrets\nselect\nselectors\n"
    "shelve\nshlex\nshutil\nsignal\nsite\nsmtplib\nsndhdr\nsocket\nsocketserver\nspwd\nsqlite3\nsre_compile\n"
    "sre_constants\nsre_parse\nssl\nstat\nstatistics\nstring\nstringprep\nstruct\nsubprocess\nsunau\nsymtable\n"
    "sys\nsysconfig\nsyslog\ntabnanny\ntarfile\ntelnetlib\ntempfile\ntermios\ntextwrap\nthis\nthreading\ntime\n"
    "timeit\ntkinter\ntoken\ntokenize\ntomllib\ntrace\ntraceback\ntracemalloc\ntty\nturtle\nturtledemo\ntypes\n"
    "typing\nunicodedata\nunittest\nurllib\nuu\nuuid\nvenv\nwarnings\nwave\nweakref\nwebbrowser\nwinreg\n"
    "winsound\nwsgiref\nxdrlib\nxml\nxmlrpc\nzipapp\nzipfile\nzipimport\nzlib\nzoneinfo\n";

}  // namespace kolma::firewall
