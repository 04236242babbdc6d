# Ombrix router installer for Windows (Windows PowerShell 5.1 or PowerShell 7).
#
#   irm {{HUB_URL}}/downloads/install.ps1 | iex
#
# Downloads the router release for this machine from the hub, checks its SHA-256 against
# the hub's release manifest and installs it in %LOCALAPPDATA%\Ombrix; no administrator
# rights needed. The start script it writes talks to this hub and pins the hub's catalog
# public key, so the router accepts only catalogs signed by this hub from its first sync.
# Set $env:OMBRIX_HOME first to install somewhere else.

& {
    $ErrorActionPreference = 'Stop'
    # The progress bar makes Invoke-WebRequest many times slower on Windows PowerShell.
    $ProgressPreference = 'SilentlyContinue'

    $HubUrl = '{{HUB_URL}}'
    $PubKey = '{{PUBKEY}}'
    $DefaultVersion = '{{DEFAULT_VERSION}}'

    function Fail([string]$Message) { throw "ombrix: $Message" }

    # Everything written into the start script is checked first.
    if ($HubUrl -cnotmatch '^https?://[A-Za-z0-9.:\[\]-]+(/[A-Za-z0-9._~%/-]*)?$') {
        Fail "the hub gave an unusable address: $HubUrl"
    }
    if ($PubKey -ne '' -and $PubKey -cnotmatch '^[0-9a-fA-F]{64}$') {
        Fail 'the hub gave an unusable catalog public key'
    }

    try {
        [Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12
    } catch { }

    # A 32-bit PowerShell on 64-bit Windows reports x86; the machine's own architecture is
    # then in PROCESSOR_ARCHITEW6432.
    $machine = if ($env:PROCESSOR_ARCHITEW6432) { $env:PROCESSOR_ARCHITEW6432 } else { $env:PROCESSOR_ARCHITECTURE }
    $arch = switch ($machine) {
        'AMD64' { 'amd64' }
        'ARM64' { 'arm64' }
        'x86' { '386' }
        default { "$machine".ToLowerInvariant() }
    }

    $manifest = Invoke-RestMethod -UseBasicParsing -Uri "$HubUrl/downloads/bin/manifest.json"
    if ($manifest -is [string]) { $manifest = $manifest.TrimStart([char]0xFEFF) | ConvertFrom-Json }
    $file = @($manifest.files) | Where-Object { $_ -and $_.os -ceq 'windows' -and $_.arch -ceq $arch } | Select-Object -First 1
    if (-not $file) { Fail "the hub offers no Windows release for $arch" }
    $version = if ($manifest.version) { [string]$manifest.version } else { $DefaultVersion }
    $name = [string]$file.name
    $sum = [string]$file.sha256
    if ($name -cnotmatch '^[A-Za-z0-9][A-Za-z0-9._+-]*$') { Fail "the manifest names an unusable file: $name" }
    if ($sum -cnotmatch '^[0-9a-fA-F]{64}$') { Fail "the manifest gives no SHA-256 digest for $name" }

    $dest = if ($env:OMBRIX_HOME) { $env:OMBRIX_HOME } else { Join-Path $env:LOCALAPPDATA 'Ombrix' }
    $tmp = Join-Path ([IO.Path]::GetTempPath()) ('ombrix-' + [Guid]::NewGuid().ToString('N'))
    New-Item -ItemType Directory -Path $tmp | Out-Null
    try {
        $pkg = Join-Path $tmp $name
        Write-Host "ombrix: downloading $name ($version) from $HubUrl"
        Invoke-WebRequest -UseBasicParsing -Uri "$HubUrl/downloads/bin/$name" -OutFile $pkg
        $got = (Get-FileHash -Algorithm SHA256 -LiteralPath $pkg).Hash.ToLowerInvariant()
        if ($got -ne $sum.ToLowerInvariant()) {
            Fail "checksum mismatch for ${name}: the manifest says $($sum.ToLowerInvariant()), the download is $got"
        }
        Write-Host "ombrix: SHA-256 checked: $got"

        New-Item -ItemType Directory -Force -Path $dest | Out-Null
        $exeDest = Join-Path $dest 'ombrix.exe'
        if ($name -like '*.zip') {
            $unpack = Join-Path $tmp 'unpack'
            Expand-Archive -LiteralPath $pkg -DestinationPath $unpack
            $exe = Get-ChildItem -LiteralPath $unpack -Recurse -Filter 'ombrix.exe' | Select-Object -First 1
            if (-not $exe) { Fail "the package $name holds no ombrix.exe" }
            try {
                Copy-Item -LiteralPath $exe.FullName -Destination $exeDest -Force
            } catch {
                Fail "cannot replace $exeDest; stop a running router first ($($_.Exception.Message))"
            }
            $web = Join-Path $exe.DirectoryName 'web'
            if (Test-Path -LiteralPath $web) {
                $webDest = Join-Path $dest 'web'
                if (Test-Path -LiteralPath $webDest) { Remove-Item -LiteralPath $webDest -Recurse -Force }
                Copy-Item -LiteralPath $web -Destination $webDest -Recurse
            }
            $readme = Join-Path $exe.DirectoryName 'README.md'
            if (Test-Path -LiteralPath $readme) { Copy-Item -LiteralPath $readme -Destination $dest -Force }
        } elseif ($name -like '*.exe') {
            try {
                Copy-Item -LiteralPath $pkg -Destination $exeDest -Force
            } catch {
                Fail "cannot replace $exeDest; stop a running router first ($($_.Exception.Message))"
            }
        } else {
            Fail "unknown package type: $name"
        }
    } finally {
        Remove-Item -LiteralPath $tmp -Recurse -Force -ErrorAction SilentlyContinue
    }
    Set-Content -LiteralPath (Join-Path $dest 'VERSION') -Value $version -Encoding ASCII

    # cmd.exe reads "%" as the start of a variable; a literal one is written twice.
    $hubArg = $HubUrl.Replace('%', '%%')
    $pin = if ($PubKey) { " -pubkey `"$PubKey`"" } else { '' }
    $bat = @(
        '@echo off',
        'rem Starts the Ombrix router installed in this directory, with the hub it was installed',
        'rem from and that hub''s catalog public key. Extra arguments go to the router, for example:',
        'rem   start-router.bat -addr :8302',
        'cd /d "%~dp0"',
        "ombrix.exe router -hub `"$hubArg`"$pin %*",
        'if errorlevel 1 pause'
    ) -join "`r`n"
    [IO.File]::WriteAllText((Join-Path $dest 'start-router.bat'), $bat + "`r`n", [Text.Encoding]::ASCII)

    Write-Host "ombrix: installed Ombrix $version in $dest"
    if (-not $PubKey) {
        Write-Host 'ombrix: note: the hub published no catalog public key; the router trusts the key inside the catalog it downloads'
    }
    Write-Host "ombrix: start the router with: $(Join-Path $dest 'start-router.bat')"
}
