<#
.SYNOPSIS
    Creates the firmware update package as a Configuration Manager application: a Script Installer
    deployment type that runs pd-update.exe as SYSTEM, detected by the record the package writes.

.DESCRIPTION
    Run it on a machine with the Configuration Manager console installed, as an administrator of the
    site. The content folder must hold pd-update.exe alone (the folder is the deployment type's
    content, copied to every PC).

    The detection clause reads what a confirmed update records in the registry's 64-bit view:
        HKEY_LOCAL_MACHINE\<RecordKey>, value FirmwareVersion (REG_SZ, e.g. "0.04"),
    compared as a version: installed where it is greater than or equal to the version of the firmware
    image the package carries.

    Return codes: the deployment type keeps Configuration Manager's default table, where 0 is Success
    and 1618 Fast Retry, and any code not in the table (the package's 1) is a Failure. The table's
    3010 and 1641 rows are never returned by the package: deploy/windows/README.md says how to remove
    them in the console.

.EXAMPLE
    .\configmgr-application.ps1 -SiteCode PS1 -ContentLocation '\\fileserver\packages\pd-update\1.0.0'
#>
param(
    # The site code of the Configuration Manager site (its PowerShell drive is "<SiteCode>:").
    [Parameter(Mandatory = $true)]
    [string]$SiteCode,

    # The UNC path of the content folder that holds pd-update.exe.
    [Parameter(Mandatory = $true)]
    [string]$ContentLocation,

    # The application's name in the console (default: the product's name).
    [string]$ApplicationName,

    # The deployment type's name.
    [string]$DeploymentTypeName = 'pd-update.exe (Script Installer)'
)

$ErrorActionPreference = 'Stop'

# What the package records; the release build writes these from the names and the firmware image it
# carries (build/release/windows/configmgr-application.ps1).
$Company = 'pd-update project'
$Product = 'USB-C PD controller firmware update'
$FirmwareVersion = '0.04'
$RecordKey = "SOFTWARE\$Company\$Product"

if (-not $ApplicationName) { $ApplicationName = $Product }

# The ConfigurationManager module comes with the console; its cmdlets run from the site's drive.
Import-Module (Join-Path (Split-Path $env:SMS_ADMIN_UI_PATH -Parent) 'ConfigurationManager.psd1')
Push-Location "$($SiteCode):\"
try {
    New-CMApplication -Name $ApplicationName -Publisher $Company -SoftwareVersion $FirmwareVersion `
        -Description "Updates the USB-C PD controller's firmware to $FirmwareVersion." | Out-Null

    $clause = New-CMDetectionClauseRegistryKeyValue -Hive LocalMachine -KeyName $RecordKey `
        -ValueName 'FirmwareVersion' -PropertyType Version -ExpressionOperator GreaterEquals `
        -ExpectedValue $FirmwareVersion -Value -Is64Bit

    Add-CMScriptDeploymentType -ApplicationName $ApplicationName -DeploymentTypeName $DeploymentTypeName `
        -ContentLocation $ContentLocation -InstallCommand 'pd-update.exe' -AddDetectionClause $clause `
        -InstallationBehaviorType InstallForSystem | Out-Null

    Write-Host "Created the application '$ApplicationName' with the deployment type '$DeploymentTypeName'."
    Write-Host 'Next, in the console: remove the return codes 3010 and 1641 from the deployment type (see deploy/windows/README.md).'
} finally {
    Pop-Location
}
