# The command line: usage, banner, options, targets and their messages.

=== no arguments prints the usage
$ corvc
? 1
--- stderr
Usage: corvc <file.cv> [-o output] [--release] [--target=TARGET] [--check] [--watch] [--dbg] [--lib=DIR] [--json]
       corvc --shader <file> NAME out   (shader NAME as GLSL, HLSL and SPIR-V files)
  -o output        name of the compiled program (default: derived from input)
  --release        as fast as it gets, like C: no runtime checks (integers wrap,
                   indexes aren't checked) and no chain of calls in reports
  --release-checked  fast, but every runtime check stays (only the chain of
                   calls is left out of error reports)
  --target=TARGET  which system to build for (default: this one):
     native      this machine's own system
     linux64     64-bit Linux
     windows64   64-bit Windows (.exe)   (alias: windows)
     linux32     32-bit Linux (i386)
     windows32   32-bit Windows (.exe, i386)
     freestanding-x64  no operating system, 64-bit (a plain ELF: your loader runs it)
     freestanding-32   no operating system, 32-bit (a plain ELF: your loader runs it)
     linux-arm64 64-bit ARM Linux (Raspberry Pi OS 64-bit, ARM servers)
     android     an Android app: a signed .apk, ready to install (Android 8+, ARM64)
  --base=ADDRESS   freestanding: where the program loads (default 0x100000)
  --stack=BYTES    freestanding: the program's stack size (default 65536)
  android apps:    --app-name=NAME  --package=com.you.app  --version-code=N
                   --version-name=1.0  --icon=FILE.png  --assets=FOLDER (again for more)
                   --orientation=any|landscape|portrait  --permission=NAME (again for more)
                   --no-internet  --debuggable  --key=KEY.pk8 --cert=CERT.x509.der
                   (-o NAME.so: only the library, no .apk)
  --check          only look for mistakes -- don't build anything
  --watch          if there are mistakes, wait: fix them and save, and corvc
                   checks again by itself, building once everything is right
  --dbg            log everything: each step corvc takes, with timings, plus
                   every warning and error
  --lib=DIR        another folder `include` looks in (also: the CORVC_LIB variable)
  --json           errors and warnings as JSON, one per line (for editors and tools)
  --version        which corvc this is

more:
  corvc test [FILE.cv]   runs each fn test_...() (no file: every tests/*.cv)
  corvc fmt FILE...       lays the files out the standard way (--check: only report)
  corvc doc FILE [-o F]   a library's documentation, from its comments (Markdown)
  corvc new NAME          a new project folder (project.corv, src/, tests/)
  corvc build [FOLDER]    builds the project described by FOLDER/project.corv
  corvc lsp               a language server for editors (errors as you type)
corvc builds the program itself -- no other compiler is ever needed.

=== -v prints the banner
$ corvc -v
? 0
--- stdout
corvc 0.96 (prerelease) -- the Quorvel (this build runs on {HOST})

=== --version prints the banner
$ corvc --version
? 0
--- stdout
corvc 0.96 (prerelease) -- the Quorvel (this build runs on {HOST})

=== --version after an input is an unknown option
$ corvc x.cv --version
? 1
--- stderr
corvc: unknown option '--version'
Usage: corvc <file.cv> [-o output] [--release] [--target=TARGET] [--check] [--watch] [--dbg] [--lib=DIR] [--json]
       corvc --shader <file> NAME out   (shader NAME as GLSL, HLSL and SPIR-V files)
  -o output        name of the compiled program (default: derived from input)
  --release        as fast as it gets, like C: no runtime checks (integers wrap,
                   indexes aren't checked) and no chain of calls in reports
  --release-checked  fast, but every runtime check stays (only the chain of
                   calls is left out of error reports)
  --target=TARGET  which system to build for (default: this one):
     native      this machine's own system
     linux64     64-bit Linux
     windows64   64-bit Windows (.exe)   (alias: windows)
     linux32     32-bit Linux (i386)
     windows32   32-bit Windows (.exe, i386)
     freestanding-x64  no operating system, 64-bit (a plain ELF: your loader runs it)
     freestanding-32   no operating system, 32-bit (a plain ELF: your loader runs it)
     linux-arm64 64-bit ARM Linux (Raspberry Pi OS 64-bit, ARM servers)
     android     an Android app: a signed .apk, ready to install (Android 8+, ARM64)
  --base=ADDRESS   freestanding: where the program loads (default 0x100000)
  --stack=BYTES    freestanding: the program's stack size (default 65536)
  android apps:    --app-name=NAME  --package=com.you.app  --version-code=N
                   --version-name=1.0  --icon=FILE.png  --assets=FOLDER (again for more)
                   --orientation=any|landscape|portrait  --permission=NAME (again for more)
                   --no-internet  --debuggable  --key=KEY.pk8 --cert=CERT.x509.der
                   (-o NAME.so: only the library, no .apk)
  --check          only look for mistakes -- don't build anything
  --watch          if there are mistakes, wait: fix them and save, and corvc
                   checks again by itself, building once everything is right
  --dbg            log everything: each step corvc takes, with timings, plus
                   every warning and error
  --lib=DIR        another folder `include` looks in (also: the CORVC_LIB variable)
  --json           errors and warnings as JSON, one per line (for editors and tools)
  --version        which corvc this is

more:
  corvc test [FILE.cv]   runs each fn test_...() (no file: every tests/*.cv)
  corvc fmt FILE...       lays the files out the standard way (--check: only report)
  corvc doc FILE [-o F]   a library's documentation, from its comments (Markdown)
  corvc new NAME          a new project folder (project.corv, src/, tests/)
  corvc build [FOLDER]    builds the project described by FOLDER/project.corv
  corvc lsp               a language server for editors (errors as you type)
corvc builds the program itself -- no other compiler is ever needed.

=== a lone -o is the input
$ corvc -o
? 1
--- stderr
corvc: cannot open '-o'

=== no input file
$ corvc --check
? 1
--- stderr
corvc: no input file given

=== emit-c is gone
$ corvc x.cv --emit-c
? 1
--- stderr
corvc: '--emit-c' is gone -- corvc no longer generates C; it builds the executable itself

=== backend=c is gone
$ corvc x.cv --backend=c
? 1
--- stderr
corvc: '--backend=c' is gone -- corvc no longer generates C; it builds the executable itself

=== backend=native and no-boot are ignored
$ corvc --backend=native --no-boot --check x.cv
? 0
--- file x.cv

--- stderr
corvc: x.cv is correct -- no errors

=== unknown target
$ corvc x.cv --target=vax
? 1
--- stderr
corvc: unknown target 'vax' (supported: native, linux64, windows64, linux32, windows32, linux-arm64, android, freestanding-x64, freestanding-32 -- also linux, windows)

=== target names are case-sensitive
$ corvc x.cv --target=Linux64
? 1
--- stderr
corvc: unknown target 'Linux64' (supported: native, linux64, windows64, linux32, windows32, linux-arm64, android, freestanding-x64, freestanding-32 -- also linux, windows)

=== the morvyos target was removed
$ corvc x.cv --target=morvyos
? 1
--- stderr
corvc: the morvyos target was removed -- for an operating system of your own, build with --target=freestanding-x64 and load the ELF yourself

=== the morvy target was removed
$ corvc x.cv --target=morvy
? 1
--- stderr
corvc: the morvyos target was removed -- for an operating system of your own, build with --target=freestanding-x64 and load the ELF yourself

=== app name before android target
$ corvc --app-name=Game --target=android --check x.cv
? 0
--- file x.cv

--- stderr
corvc: x.cv is correct -- no errors

=== app name after android target
$ corvc --target=android --app-name=Game --check x.cv
? 0
--- file x.cv

--- stderr
corvc: x.cv is correct -- no errors

=== android option on another target names the whole argument
$ corvc --app-name=Game --target=linux64 x.cv
? 1
--- stderr
corvc: '--app-name=Game' is for Android apps (--target=android)

=== the last android option is named
$ corvc --debuggable x.cv --no-internet
? 1
--- stderr
corvc: '--no-internet' is for Android apps (--target=android)

=== version code '2100000001' is refused
$ corvc --target=android --version-code=2100000001 x.cv
? 1
--- stderr
corvc: --version-code needs a whole number, 1 or more

=== version code '0' is refused
$ corvc --target=android --version-code=0 x.cv
? 1
--- stderr
corvc: --version-code needs a whole number, 1 or more

=== version code '12a' is refused
$ corvc --target=android --version-code=12a x.cv
? 1
--- stderr
corvc: --version-code needs a whole number, 1 or more

=== version code '' is refused
$ corvc --target=android --version-code= x.cv
? 1
--- stderr
corvc: --version-code needs a whole number, 1 or more

=== version code 2100000000 passes
$ corvc --target=android --version-code=2100000000 --check x.cv
? 0
--- file x.cv

--- stderr
corvc: x.cv is correct -- no errors

=== orientation is checked
$ corvc --target=android --orientation=sideways x.cv
? 1
--- stderr
corvc: --orientation is any, landscape or portrait

=== 32 asset folders pass
$ corvc --target=android --check x.cv --assets=a0 --assets=a1 --assets=a2 --assets=a3 --assets=a4 --assets=a5 --assets=a6 --assets=a7 --assets=a8 --assets=a9 --assets=a10 --assets=a11 --assets=a12 --assets=a13 --assets=a14 --assets=a15 --assets=a16 --assets=a17 --assets=a18 --assets=a19 --assets=a20 --assets=a21 --assets=a22 --assets=a23 --assets=a24 --assets=a25 --assets=a26 --assets=a27 --assets=a28 --assets=a29 --assets=a30 --assets=a31
? 0
--- file x.cv

--- stderr
corvc: x.cv is correct -- no errors

=== a 33rd asset folder fails
$ corvc --target=android x.cv --assets=a0 --assets=a1 --assets=a2 --assets=a3 --assets=a4 --assets=a5 --assets=a6 --assets=a7 --assets=a8 --assets=a9 --assets=a10 --assets=a11 --assets=a12 --assets=a13 --assets=a14 --assets=a15 --assets=a16 --assets=a17 --assets=a18 --assets=a19 --assets=a20 --assets=a21 --assets=a22 --assets=a23 --assets=a24 --assets=a25 --assets=a26 --assets=a27 --assets=a28 --assets=a29 --assets=a30 --assets=a31 --assets=a32
? 1
--- stderr
corvc: too many --assets folders

=== 32 permissions pass
$ corvc --target=android --check x.cv --permission=p0 --permission=p1 --permission=p2 --permission=p3 --permission=p4 --permission=p5 --permission=p6 --permission=p7 --permission=p8 --permission=p9 --permission=p10 --permission=p11 --permission=p12 --permission=p13 --permission=p14 --permission=p15 --permission=p16 --permission=p17 --permission=p18 --permission=p19 --permission=p20 --permission=p21 --permission=p22 --permission=p23 --permission=p24 --permission=p25 --permission=p26 --permission=p27 --permission=p28 --permission=p29 --permission=p30 --permission=p31
? 0
--- file x.cv

--- stderr
corvc: x.cv is correct -- no errors

=== a 33rd permission fails
$ corvc --target=android x.cv --permission=p0 --permission=p1 --permission=p2 --permission=p3 --permission=p4 --permission=p5 --permission=p6 --permission=p7 --permission=p8 --permission=p9 --permission=p10 --permission=p11 --permission=p12 --permission=p13 --permission=p14 --permission=p15 --permission=p16 --permission=p17 --permission=p18 --permission=p19 --permission=p20 --permission=p21 --permission=p22 --permission=p23 --permission=p24 --permission=p25 --permission=p26 --permission=p27 --permission=p28 --permission=p29 --permission=p30 --permission=p31 --permission=p32
? 1
--- stderr
corvc: too many --permission options

=== a permission name of 159 characters passes, one of 160 is refused, never cut
$ corvc --target=android --check x.cv --permission=android.permission.XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX
? 0
--- file x.cv

--- stderr
corvc: x.cv is correct -- no errors
$ corvc --target=android --check x.cv --permission=android.permission.XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXY
? 1
--- stderr
corvc: the permission name given to --permission is 160 characters long; at most 159 fit

=== freestanding settings: --target=linux64 --base=0x100000
$ corvc --check x.cv --target=linux64 --base=0x100000
? 1
--- file x.cv

--- stderr
corvc: --base and --stack are for the freestanding targets (an operating system decides these itself)

=== freestanding settings: --target=linux64 --base=0
$ corvc --check x.cv --target=linux64 --base=0
? 0
--- file x.cv

--- stderr
corvc: x.cv is correct -- no errors

=== freestanding settings: --target=linux64 --stack=8192
$ corvc --check x.cv --target=linux64 --stack=8192
? 1
--- file x.cv

--- stderr
corvc: --stack is for the freestanding targets

=== freestanding settings: --target=linux64 --stack=8192 --base=0x1000
$ corvc --check x.cv --target=linux64 --stack=8192 --base=0x1000
? 1
--- file x.cv

--- stderr
corvc: --stack is for the freestanding targets

=== freestanding settings: --target=freestanding-x64 --stack=4095
$ corvc --check x.cv --target=freestanding-x64 --stack=4095
? 1
--- file x.cv

--- stderr
corvc: --stack must be between 4096 bytes and 1 GiB

=== freestanding settings: --target=freestanding-x64 --stack=1073741825
$ corvc --check x.cv --target=freestanding-x64 --stack=1073741825
? 1
--- file x.cv

--- stderr
corvc: --stack must be between 4096 bytes and 1 GiB

=== freestanding settings: --target=freestanding-x64 --stack=4096
$ corvc --check x.cv --target=freestanding-x64 --stack=4096
? 0
--- file x.cv

--- stderr
corvc: x.cv is correct -- no errors

=== freestanding settings: --target=freestanding-x64 --stack=1073741824
$ corvc --check x.cv --target=freestanding-x64 --stack=1073741824
? 0
--- file x.cv

--- stderr
corvc: x.cv is correct -- no errors

=== freestanding settings: --target=freestanding-x64 --stack=
$ corvc --check x.cv --target=freestanding-x64 --stack=
? 1
--- file x.cv

--- stderr
corvc: '--stack=' needs a number (decimal, or hex like 0x100000)

=== freestanding settings: --target=freestanding-x64 --base=0x10z
$ corvc --check x.cv --target=freestanding-x64 --base=0x10z
? 1
--- file x.cv

--- stderr
corvc: '--base=0x10z' needs a number (decimal, or hex like 0x100000)

=== freestanding settings: --target=freestanding-x64 --base=-4096
$ corvc --check x.cv --target=freestanding-x64 --base=-4096
? 1
--- file x.cv

--- stderr
corvc: '--base=-4096' needs a number (decimal, or hex like 0x100000)

=== freestanding settings: --target=freestanding-x64 --base=0x100001
$ corvc --check x.cv --target=freestanding-x64 --base=0x100001
? 1
--- file x.cv

--- stderr
corvc: --base must be a multiple of 4096 (a page boundary)

=== freestanding settings: --target=freestanding-x64 --base=0x7FFFFFFFF000
$ corvc --check x.cv --target=freestanding-x64 --base=0x7FFFFFFFF000
? 0
--- file x.cv

--- stderr
corvc: x.cv is correct -- no errors

=== freestanding settings: --target=freestanding-x64 --base=0x800000000000
$ corvc --check x.cv --target=freestanding-x64 --base=0x800000000000
? 1
--- file x.cv

--- stderr
corvc: --base isn't a canonical x86-64 address (below 0x0000800000000000, or from 0xFFFF800000000000 up)

=== freestanding settings: --target=freestanding-x64 --base=0xFFFF800000000000
$ corvc --check x.cv --target=freestanding-x64 --base=0xFFFF800000000000
? 0
--- file x.cv

--- stderr
corvc: x.cv is correct -- no errors

=== freestanding settings: --target=freestanding-x64 --base=0xFFFFFFFFC0000000
$ corvc --check x.cv --target=freestanding-x64 --base=0xFFFFFFFFC0000000
? 0
--- file x.cv

--- stderr
corvc: x.cv is correct -- no errors

=== freestanding settings: --target=freestanding-x64 --base=0xFFFFFFFFC0001000
$ corvc --check x.cv --target=freestanding-x64 --base=0xFFFFFFFFC0001000
? 1
--- file x.cv

--- stderr
corvc: --base is too close to the top of the address space for the program and its stack

=== freestanding settings: --target=freestanding-32 --base=0xFFFFF000
$ corvc --check x.cv --target=freestanding-32 --base=0xFFFFF000
? 0
--- file x.cv

--- stderr
corvc: x.cv is correct -- no errors

=== freestanding settings: --target=freestanding-32 --base=0x100000000
$ corvc --check x.cv --target=freestanding-32 --base=0x100000000
? 1
--- file x.cv

--- stderr
corvc: --base is past 4 GiB, out of a 32-bit program's reach

=== freestanding settings: --target=freestanding32 --base=010000
$ corvc --check x.cv --target=freestanding32 --base=010000
? 0
--- file x.cv

--- stderr
corvc: x.cv is correct -- no errors

=== freestanding settings: --target=freestanding32 --base=1048576 --stack=0x1000
$ corvc --check x.cv --target=freestanding32 --base=1048576 --stack=0x1000
? 0
--- file x.cv

--- stderr
corvc: x.cv is correct -- no errors
