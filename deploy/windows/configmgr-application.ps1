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

    The deployment type runs whether or not a user is logged on (an unattended rollout reaches PCs
    nobody is logged on to), hidden, as SYSTEM, and never restarts the PC itself.

    Return codes: the package returns 0 (Success), 1618 (another run is in progress: Fast Retry),
    1237 (refused for a condition that passes, the PC on its battery or the controller's address in
    use: Fast Retry), 1633 (the PC is not of a model the release is for: Failure) and 1 (Failure).
    The script removes the default table's 3010 and 1641 rows, which the package never returns, and
    adds 1237 as a Fast Retry and 1633 and 1 as Failures; 0 and 1618 keep their default rows. (The
    return-code cmdlets came with Configuration Manager 2107.)

    The PC models: a release for some models only ($ProductNames, $Skus below, from the release's
    build) is deployed to a collection of those PCs alone; the cmdlets this script uses give no
    requirement on a PC's model (that needs a global condition of the site's), so the script prints
    the collection's query, and the README gives it too. A PC of another model that runs the
    package anyway ends with 1633, having changed nothing.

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
# The PC models the release is for (system product names, SKUs); both empty: every PC.
$ProductNames = @()
$Skus = @()

if (-not $ApplicationName) { $ApplicationName = $Product }

# The ConfigurationManager module comes with the console; its cmdlets run from the site's drive.
Import-Module (Join-Path (Split-Path $env:SMS_ADMIN_UI_PATH -Parent) 'ConfigurationManager.psd1')
Push-Location "$($SiteCode):\"
try {
    # -Description is the administrators' comment; Software Center shows -LocalizedDescription.
    New-CMApplication -Name $ApplicationName -Publisher $Company -SoftwareVersion $FirmwareVersion `
        -Description "Updates the USB-C PD controller's firmware to $FirmwareVersion; detected by the record of a confirmed update." `
        -LocalizedDescription "Updates the firmware of this PC's USB-C PD controller to $FirmwareVersion. The PC does not restart." | Out-Null

    $clause = New-CMDetectionClauseRegistryKeyValue -Hive LocalMachine -KeyName $RecordKey `
        -ValueName 'FirmwareVersion' -PropertyType Version -ExpressionOperator GreaterEquals `
        -ExpectedValue $FirmwareVersion -Value -Is64Bit

    $deploymentType = Add-CMScriptDeploymentType -ApplicationName $ApplicationName `
        -DeploymentTypeName $DeploymentTypeName -ContentLocation $ContentLocation -InstallCommand 'pd-update.exe' `
        -AddDetectionClause $clause -InstallationBehaviorType InstallForSystem `
        -LogonRequirementType WhetherOrNotUserLoggedOn -UserInteractionMode Hidden -RebootBehavior NoAction `
        -EstimatedRuntimeMins 5 -MaximumRuntimeMins 30

    # The return codes: what the package returns and nothing else.
    Remove-CMDeploymentTypeReturnCode -InputObject $deploymentType -ReturnCode 3010 -Force
    Remove-CMDeploymentTypeReturnCode -InputObject $deploymentType -ReturnCode 1641 -Force
    Add-CMDeploymentTypeReturnCode -InputObject $deploymentType -ReturnCode 1237 -CodeType FastRetry `
        -Name 'Try again later' -Description 'The PC runs on its battery or another program holds the controller; nothing was changed.' | Out-Null
    Add-CMDeploymentTypeReturnCode -InputObject $deploymentType -ReturnCode 1633 -CodeType Failure `
        -Name 'Not for this PC' -Description 'The PC is not of a model this release is for; nothing was changed.' | Out-Null
    Add-CMDeploymentTypeReturnCode -InputObject $deploymentType -ReturnCode 1 -CodeType Failure `
        -Name 'Update failed' -Description 'The update failed; the reason is in the package log.' | Out-Null

    Write-Host "Created the application '$ApplicationName' with the deployment type '$DeploymentTypeName'."
    if ($ProductNames.Count -gt 0 -or $Skus.Count -gt 0) {
        # The collection of the PCs the release is for, from hardware inventory (SystemSKUNumber
        # is collected once the Win32_ComputerSystem class's property is enabled in the client
        # settings' hardware inventory).
        $quoted = { param($list) ($list | ForEach-Object { "'" + ($_ -replace '\\', '\\' -replace "'", "\'") + "'" }) -join ', ' }
        $where = @()
        if ($ProductNames.Count -gt 0) { $where += "SMS_G_System_COMPUTER_SYSTEM.Model in ($(& $quoted $ProductNames))" }
        if ($Skus.Count -gt 0) { $where += "SMS_G_System_COMPUTER_SYSTEM.SystemSKUNumber in ($(& $quoted $Skus))" }
        Write-Host "Deploy it to a collection with this query rule (the PCs the release is for):"
        Write-Host ("select SMS_R_System.ResourceId from SMS_R_System inner join SMS_G_System_COMPUTER_SYSTEM " +
            "on SMS_G_System_COMPUTER_SYSTEM.ResourceId = SMS_R_System.ResourceId where " + ($where -join ' or '))
    }
} finally {
    Pop-Location
}
